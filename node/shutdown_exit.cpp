// The node's ways out for programs without MPI (the file checker, the benchmarks): both end
// the process at once with the status a tile would have.
#include "shutdown.h"

#include <cstdio>
#include <unistd.h>

void end(int status) {
  std::fflush(nullptr);
  _exit(status);
}

void endAtOnce(int status) { end(status); }
