#include "zoom_bound.h"

#include "settings.h"

#include <mpi.h>

namespace {
constexpr int ZOOM_BOUND_TAG = 8063; // beside the status reports (8061) and captures (8062)
constexpr int FIRST_TILE = 1;
} // namespace

void reportZoomBound(double bound) {
  if (rank != FIRST_TILE)
    return;
  // One double: sent eagerly, the relay need not be receiving.
  MPI_Send(&bound, 1, MPI_DOUBLE, 0, ZOOM_BOUND_TAG, MPI_COMM_WORLD);
}

double heardZoomBound(double current) {
  for (;;) {
    int waiting = 0;
    MPI_Iprobe(FIRST_TILE, ZOOM_BOUND_TAG, MPI_COMM_WORLD, &waiting, MPI_STATUS_IGNORE);
    if (!waiting)
      return current;
    MPI_Recv(&current, 1, MPI_DOUBLE, FIRST_TILE, ZOOM_BOUND_TAG, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
  }
}
