#include "status_report.h"

#include "../protocol/commands.h"
#include "log.h"
#include "settings.h"
#include "view_state.h"

#include <map>
#include <mpi.h>
#include <time.h>

namespace {
constexpr int REPORT_TAG = 8061;    // tiles' reports to the relay
constexpr long GATHER_WAIT_MS = 50; // how long the relay waits for the tiles' reports

enum Outcome : int { NONE = 0, SHOWN = 1, REFUSED = 2, NO_ROOM = 3 };

// What a tile sends: loads taken, the outcome of the last one, the picture's size.
struct Report {
  int loads = 0, outcome = NONE, width = 0, height = 0;
  int preloads = 0, preload_outcome = NONE; // pictures prepared for later; the last one's outcome
};
constexpr int REPORT_VALUES = 6;

Report own;                  // a tile's own
std::map<int, Report> heard; // the relay's: the latest report of each tile, by rank

long nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Takes every report that has come, waiting up to `wait_ms` for the tiles that have not
// answered this request yet.
void gather(long wait_ms) {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  long deadline = nowMs() + wait_ms;
  int answered = 0;
  for (;;) {
    int waiting = 0;
    MPI_Status status;
    MPI_Iprobe(MPI_ANY_SOURCE, REPORT_TAG, MPI_COMM_WORLD, &waiting, &status);
    if (waiting) {
      int values[REPORT_VALUES] = {};
      MPI_Recv(values, REPORT_VALUES, MPI_INT, status.MPI_SOURCE, REPORT_TAG, MPI_COMM_WORLD,
               MPI_STATUS_IGNORE);
      heard[status.MPI_SOURCE] =
          Report{values[0], values[1], values[2], values[3], values[4], values[5]};
      ++answered;
      continue;
    }
    if (answered >= size - 1 || nowMs() >= deadline)
      return;
    timespec nap{0, 500000};
    nanosleep(&nap, nullptr);
  }
}
} // namespace

void noteLoad(const Texture *texture) {
  ++own.loads;
  own.outcome = texture != nullptr ? SHOWN : REFUSED;
  own.width = texture != nullptr ? texture->width : 0;
  own.height = texture != nullptr ? texture->height : 0;
}

void notePreload(const Texture *texture, bool for_memory) {
  ++own.preloads;
  own.preload_outcome = texture != nullptr ? SHOWN : for_memory ? NO_ROOM : REFUSED;
}

void reportStatus(const char *request) {
  if (rank != 0) {
    int values[REPORT_VALUES] = {own.loads,  own.outcome,  own.width,
                                 own.height, own.preloads, own.preload_outcome};
    MPI_Send(values, REPORT_VALUES, MPI_INT, 0, REPORT_TAG, MPI_COMM_WORLD);
    return;
  }
  gather(GATHER_WAIT_MS);
  for (const auto &[tile, report] : heard) {
    if (report.outcome == SHOWN)
      logInfo("%stile %d load %d shown %dx%d\n", STATUS_REPORT, tile, report.loads, report.width,
              report.height);
    else
      logInfo("%stile %d load %d %s\n", STATUS_REPORT, tile, report.loads,
              report.outcome == REFUSED ? "refused" : "none");
    if (report.preloads > 0) // only once a picture was prepared for later
      logInfo("%stile %d preload %d %s\n", STATUS_REPORT, tile, report.preloads,
              report.preload_outcome == SHOWN     ? "ready"
              : report.preload_outcome == NO_ROOM ? "full"
                                                  : "refused");
  }
  const View now = viewNow();
  logInfo("%sview %f %f %f\n", STATUS_REPORT, now.pan_x, now.pan_y, now.zoom);
  logInfo("%sdone %d\n", STATUS_REPORT, decimalValue(request));
}
