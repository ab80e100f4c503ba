// pavix: the display node. Started by the MPI launcher as grid_width x grid_height + 1
// processes: process 0 relays the controller's commands, every other process is one tile.
#include "../protocol/commands.h"
#include "command_wake.h"
#include "dispatch.h"
#include "launch_watch.h"
#include "log.h"
#include "machine_picture.h"
#include "pyramid.h"
#include "relay.h"
#include "renderer_threads.h"
#include "settings.h"
#include "shutdown.h"
#include "swap_barrier.h"
#include "window.h"
#include "window_size.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mpi.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

MPI_Comm tile_comm = MPI_COMM_NULL; // the tiles' communicator; the relay gets one of its own

namespace {
void placeTile() {
  MPI_Comm cart_comm;
  int dims[2] = {grid_width, grid_height};
  int periods[2] = {0, 0};
  MPI_Cart_create(tile_comm, 2, dims, periods, 0, &cart_comm);
  int t = 0;
  MPI_Comm_rank(tile_comm, &t);
  MPI_Cart_coords(cart_comm, t, 2, coord);
  if (one_screen == 1) {
    const WindowPosition at = sharedScreenPosition(windowSize(), coord[0], coord[1]);
    window_x = at.x;
    window_y = at.y;
  }
  int left = coord[0] > 0, right = coord[0] < grid_width - 1;
  int top = coord[1]<grid_height - 1, bottom = coord[1]> 0;
  logInfo("main: L = %d, R = %d, T = %d, B = %d\n", left, right, top, bottom);
}
} // namespace

int main(int argc, char **argv) {
  // A node process never outlives the launcher's process that started it: were that killed,
  // nothing would end the tiles waiting for their next command.
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent)
    return 1;
  watchLaunch();
  logSetMachineLine(launchedOverSsh());
  shutdownSetMainThread();
  // Every broadcast goes from the relay straight to every tile. A waiting tile looks for the
  // next command only every few milliseconds (see the dispatcher), so in MPI's default tree,
  // where tiles pass a command on to other tiles, each hop would add such a wait.
  setenv("MPIR_CVAR_IBCAST_INTRA_ALGORITHM", "tsp_tree", 0);
  setenv("MPIR_CVAR_IBCAST_TREE_TYPE", "kary", 0);
  setenv("MPIR_CVAR_IBCAST_TREE_KVAL", "1024", 0);
  // The tiles map the machine's picture memory wherever it lands in each of them. MPICH would
  // first look for the same address in all of them, page by page over the whole window, which
  // takes seconds for a window of half the machine's memory.
  setenv("MPIR_CVAR_SHM_SYMHEAP_RETRY", "0", 0);
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  node_argc = argc;
  node_argv = argv;
  int processes = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &processes);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (provided < MPI_THREAD_MULTIPLE)
    logFatal("main: the MPI library cannot serve calls from several threads (level %d)\n",
             provided);

  if (rank == 0)
    std::thread(relayLoop).detach();

  if (argc < 4) {
    if (rank == 0)
      std::fprintf(stderr, "usage:\n%s {grid_width} {grid_height} {one_screen}\n", argv[0]);
    end(1);
  }
  for (int i = 0; i < argc; ++i)
    std::printf("%d: '%s'\n", i, argv[i]);
  std::fflush(stdout);
  grid_width = decimalValue(argv[argc - 3]);
  grid_height = decimalValue(argv[argc - 2]);
  one_screen = decimalValue(argv[argc - 1]);
  if (static_cast<long long>(processes) - 1 != static_cast<long long>(grid_width) * grid_height) {
    if (rank == 0) {
      std::fprintf(stderr,
                   "Number of processes is not accepted %d x %d grid with %d display processes\n",
                   grid_width, grid_height, processes - 1);
      std::fprintf(stderr, "argv =  '%s' '%s' \n", argv[1], argv[2]);
    }
    end(-1);
  }
  shutdownStartupChecked();

  MPI_Comm_split(MPI_COMM_WORLD, rank == 0 ? 1 : 0, rank, &tile_comm);
  char log_name[32];
  std::snprintf(log_name, sizeof log_name, "DEBUG_%02d.log", rank);
  log_file = std::fopen(log_name, "a");
  logInfo("main: Time:\t%ld\n", static_cast<long>(std::time(nullptr)));
  commandWakeStart();

  if (rank == 0) {
    relaySplitDone();
    if (processes > 1)
      relayWaitForQuit();
    MPI_Barrier(MPI_COMM_WORLD);
    end(0);
  }

  placeTile();
  fitRendererToMachine(tilesOnThisMachine(tile_comm), usableCores());
  startTileWindow();
  shutdownTileWindowStarted();
  machinePictureStart(tile_comm); // while the window opens
  swapBarrierStart(tile_comm);
  pyramidStart(tile_comm);
  for (;;)
    doCommand(1000000);
}
