/*
 * Counts the tiles sharing this machine and the cores this process may run on. When more than one
 * tile shares the machine and the tiles are at least as many as the cores, it sets LP_NUM_THREADS
 * to 0, unless the variable is already set.
 */
#include "renderer_threads.h"

#include <cstdlib>
#include <sched.h>
#include <unistd.h>

int tilesOnThisMachine(MPI_Comm tiles) {
  MPI_Comm here;
  // If the split by shared memory fails, the process counts itself as the only tile here.
  if (MPI_Comm_split_type(tiles, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &here) != MPI_SUCCESS)
    return 1;
  int size = 1;
  MPI_Comm_size(here, &size);
  MPI_Comm_free(&here);
  return size;
}

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask is preferred to the count of online processors, so a restricted process sees
  // only its own cores.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return CPU_COUNT(&set);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

bool machineCrowded(int tiles_here, int cores) { return tiles_here > 1 && tiles_here >= cores; }

void fitRendererToMachine(int tiles_here, int cores) {
  if (!machineCrowded(tiles_here, cores) || std::getenv("LP_NUM_THREADS"))
    return;
  setenv("LP_NUM_THREADS", "0", 0);
}
