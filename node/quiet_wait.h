// Waiting for MPI without keeping a core busy: MPI's own blocking calls poll all the time, which
// on a machine with more tiles than cores takes the time of the tile that does the work.
#pragma once

// Calls `done` until it returns true, napping in between: from 20 µs, doubling up to 4 ms, so
// a message that comes soon is seen soon and a long wait costs next to nothing. With a limit
// (seconds, > 0) it gives up after that long and returns false.
template <typename Done> bool waitQuietly(Done done, double limit = 0.0);

#include <time.h>

template <typename Done> bool waitQuietly(Done done, double limit) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long nap_ns = 20000;
  for (;;) {
    if (done())
      return true;
    if (limit > 0.0) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) * 1e-9 >
          limit)
        return false;
    }
    timespec nap{0, nap_ns};
    nanosleep(&nap, nullptr);
    if (nap_ns < 4000000)
      nap_ns *= 2;
  }
}
