// For tests of node code without MPI: end() and endAtOnce() throw instead of ending the
// process, so a fatal path can be checked from the test.
#pragma once

struct ProcessEnded {
  int status;
  bool at_once;
};
