#include "swap_barrier.h"

#include "log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sched.h>
#include <time.h>
#include <vector>

namespace {
constexpr double BOUND_SECONDS = 0.1;  // how long the wall waits for a tile that is late
constexpr double SPIN_SECONDS = 0.002; // then it naps between looks
constexpr int TAG_DRAWN = 1;           // a tile to the first: the frame it has drawn
constexpr int TAG_SHOW = 2;            // the first to every tile: show frames up to this one

std::atomic<MPI_Comm> frames{MPI_COMM_NULL}; // the window threads' own communicator
int tile = 0;
int tiles = 1;
unsigned shown = 0;              // the latest frame the first tile released (as heard here)
std::vector<unsigned> drawn;     // first tile: the latest frame each tile reported
std::vector<bool> reported_late; // first tile: lateness already logged, until it catches up
bool reported_alone = false;     // another tile: showing alone already logged

// A frame held until its due time (swapBarrierHold), set by the command thread.
constexpr double HOLD_NAP_SECONDS = 0.001;   // while it is far: naps this long at most
constexpr double HOLD_CLOSE_SECONDS = 0.002; // this close to it: the usual short naps
std::mutex hold_lock;
unsigned hold_frame = 0; // 0: none
double hold_until = 0.0;

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void pause(double since) {
  if (now() - since < SPIN_SECONDS) {
    sched_yield();
    return;
  }
  timespec nap{0, 100000};
  nanosleep(&nap, nullptr);
}

// When `frame` may show at the earliest (0: at once).
double heldUntil(unsigned frame) {
  std::lock_guard<std::mutex> lock(hold_lock);
  return frame == hold_frame ? hold_until : 0.0;
}

// A nap while waiting since `since` for a frame held until `until`: longer ones while its time
// is far, the usual ones near it and after it.
void holdPause(double since, double until) {
  double left = until - now() - HOLD_CLOSE_SECONDS;
  if (left <= 0.0) {
    pause(since);
    return;
  }
  timespec nap{0, static_cast<long>(std::min(left, HOLD_NAP_SECONDS) * 1e9)};
  nanosleep(&nap, nullptr);
}

void send(MPI_Comm comm, unsigned frame, int to, int tag) {
  MPI_Request request;
  MPI_Isend(&frame, 1, MPI_UNSIGNED, to, tag, comm, &request);
  MPI_Request_free(&request); // a small message: sent at once; a stopped receiver holds nothing
}

// Takes every message of `tag` that has come; the highest frame of each sender is kept.
template <typename Take> void receiveAll(MPI_Comm comm, int tag, Take take) {
  for (;;) {
    int waiting = 0;
    MPI_Status status;
    MPI_Iprobe(MPI_ANY_SOURCE, tag, comm, &waiting, &status);
    if (!waiting)
      return;
    unsigned frame = 0;
    MPI_Recv(&frame, 1, MPI_UNSIGNED, status.MPI_SOURCE, tag, comm, MPI_STATUS_IGNORE);
    take(status.MPI_SOURCE, frame);
  }
}

void gather(MPI_Comm comm, unsigned frame, double until) {
  drawn[0] = frame;
  double start = now();
  // Not before the frame's time; the late are waited for as long after the tile's own draw.
  double deadline = std::max(start + BOUND_SECONDS, until);
  for (;;) {
    receiveAll(comm, TAG_DRAWN, [](int from, unsigned got) {
      if (got > drawn[static_cast<size_t>(from)])
        drawn[static_cast<size_t>(from)] = got;
    });
    bool all = true;
    for (unsigned got : drawn)
      all = all && got >= frame;
    double time = now();
    if ((all && time >= until) || time > deadline)
      break;
    holdPause(start, until);
  }
  for (int other = 0; other < tiles; ++other) {
    bool late = drawn[static_cast<size_t>(other)] < frame;
    if (late && !reported_late[static_cast<size_t>(other)])
      logInfo("swapBarrier: tile %d has not drawn frame %u in time; the others show it\n",
              other + 1, frame);
    reported_late[static_cast<size_t>(other)] = late;
  }
  shown = frame;
  for (int other = 1; other < tiles; ++other)
    send(comm, frame, other, TAG_SHOW);
}

void follow(MPI_Comm comm, unsigned frame, double until) {
  send(comm, frame, 0, TAG_DRAWN);
  double start = now();
  // A held frame: the first tile's word comes at its time, not within the bound of the draw.
  double deadline = std::max(start, until) + BOUND_SECONDS;
  for (;;) {
    receiveAll(comm, TAG_SHOW, [](int, unsigned got) {
      if (got > shown)
        shown = got;
    });
    if (shown >= frame) {
      reported_alone = false;
      return;
    }
    if (now() > deadline)
      break;
    holdPause(start, until);
  }
  if (!reported_alone)
    logInfo("swapBarrier: no word from the first tile on frame %u in time; shown alone\n", frame);
  reported_alone = true;
}
} // namespace

void swapBarrierStart(MPI_Comm tiles_comm) {
  MPI_Comm comm;
  MPI_Comm_dup(tiles_comm, &comm);
  MPI_Comm_rank(comm, &tile);
  MPI_Comm_size(comm, &tiles);
  drawn.assign(static_cast<size_t>(tiles), 0);
  reported_late.assign(static_cast<size_t>(tiles), false);
  frames = comm;
}

void swapBarrierWait(unsigned frame) {
  MPI_Comm comm = frames;
  double until = heldUntil(frame);
  if (comm == MPI_COMM_NULL || tiles < 2) {
    for (double start = now(); now() < until;) // a lone tile keeps the time itself
      holdPause(start, until);
    return;
  }
  if (frame <= shown)
    return;
  if (tile == 0)
    gather(comm, frame, until);
  else
    follow(comm, frame, until);
}

void swapBarrierHold(unsigned frame, double lead) {
  std::lock_guard<std::mutex> lock(hold_lock);
  hold_frame = frame;
  hold_until = now() + lead;
}
