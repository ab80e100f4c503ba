#include "shutdown.h"

#include "launch_watch.h"
#include "log.h"
#include "machine_picture.h"
#include "settings.h"
#include "window.h"

#include <atomic>
#include <cstdio>
#include <mpi.h>
#include <thread>
#include <unistd.h>

namespace {
// Set once the start-up checks have passed; until then every process takes the same path.
std::atomic<bool> startup_checked{false};
std::atomic<bool> tile_window_started{false};
std::thread::id main_thread;
std::atomic<bool> ending{false};

[[noreturn]] void leave(int status) {
  if (log_file)
    std::fclose(log_file);
  log_file = nullptr;
  std::fflush(nullptr);
  // _exit: the tile window thread may still be inside the window system, so no exit handlers
  // or static destructors run under it.
  _exit(status);
}
} // namespace

void shutdownSetMainThread() { main_thread = std::this_thread::get_id(); }
void shutdownStartupChecked() { startup_checked = true; }
void shutdownTileWindowStarted() { tile_window_started = true; }

// Three ways out:
// - the start-up checks failed: every process takes that path together, so all finalise;
// - quit: the orderly shutdown, tiles meet the relay in the world barrier, then finalise;
// - anything else (link lost, fatal error): this process leaves without finalising, since the
//   others are still waiting for a broadcast and a finalise would hang the job. Its launcher
//   proxy is ended with it, upon which the launcher ends every other process of the job, on
//   every machine.
void end(int status) {
  if (ending.exchange(true)) {
    for (;;) // another thread is already ending the process
      pause();
  }
  if (tile_window_started)
    stopTileWindow();
  bool together = !startup_checked;
  bool orderly = startup_checked && status == 0 && std::this_thread::get_id() == main_thread;
  if (together) {
    MPI_Finalize();
    leave(status);
  }
  logInfo("end: Process %d exiting\n", rank);
  if (!orderly) {
    machinePictureEnding();
    std::fflush(nullptr);
    endLaunch();
    leave(status);
  }
  if (rank != 0)
    MPI_Barrier(MPI_COMM_WORLD);
  MPI_Finalize();
  logInfo("end: Process %d finalized MPI\n", rank);
  leave(status);
}

void endAtOnce(int status) {
  machinePictureEnding();
  std::fflush(nullptr);
  endLaunch();
  _exit(status);
}
