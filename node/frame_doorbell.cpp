#include "frame_doorbell.h"

#include <climits>
#include <cstdint>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {
// Where a message may come without a bell: how long a waiter sleeps before it looks again.
constexpr long NAP_NS = 100000;
// With every tile on this machine, a bell is never missed; the longest sleep is only a guard
// against a message that MPI delivers after its sender rang.
constexpr double LONGEST_SLEEP = 0.001;
// A bell may ring a little before MPI hands over its message: for this long after a ring the
// waiter looks again at once (yielding the core) rather than sleeping.
constexpr long AFTER_RING_NS = 300000;

uint32_t *bells = nullptr; // the machine's two counters; none: naps only
bool whole_wall_here = false;
MPI_Win bell_window = MPI_WIN_NULL;
} // namespace

void frameDoorbellStart(MPI_Comm tiles) {
  MPI_Comm host;
  if (MPI_Comm_split_type(tiles, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &host) != MPI_SUCCESS)
    return;
  int host_rank = 0, host_size = 1, tiles_size = 1;
  MPI_Comm_rank(host, &host_rank);
  MPI_Comm_size(host, &host_size);
  MPI_Comm_size(tiles, &tiles_size);
  uint32_t *counter = nullptr;
  int made = MPI_Win_allocate_shared(host_rank == 0 ? 128 : 0, 1, MPI_INFO_NULL, host, &counter,
                                     &bell_window) == MPI_SUCCESS;
  MPI_Aint size = 0;
  int unit = 0;
  if (made && MPI_Win_shared_query(bell_window, 0, &size, &unit, &counter) != MPI_SUCCESS)
    made = 0;
  int all_made = 0;
  MPI_Allreduce(&made, &all_made, 1, MPI_INT, MPI_MIN, host);
  if (all_made) {
    bells = counter;
    whole_wall_here = host_size == tiles_size;
  }
  MPI_Comm_free(&host);
}

namespace {
uint32_t *counter(Bell bell) {
  // A cache line apart, so that the two kinds of waiters do not share one.
  return bells ? bells + (bell == Bell::to_first ? 0 : 8) : nullptr;
}
} // namespace

unsigned frameDoorbellLook(Bell bell) {
  uint32_t *word = counter(bell);
  return word ? __atomic_load_n(word, __ATOMIC_SEQ_CST) : 0;
}

void frameDoorbellRing(Bell bell) {
  uint32_t *word = counter(bell);
  if (!word)
    return;
  __atomic_fetch_add(word, 1u, __ATOMIC_SEQ_CST);
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void frameDoorbellWait(Bell bell, unsigned seen, double seconds) {
  if (seconds <= 0.0)
    return;
  static thread_local long rung_at = -AFTER_RING_NS; // when this thread last heard its bell
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long now_ns = (now.tv_sec % 1000000) * 1000000000L + now.tv_nsec;
  uint32_t *word = counter(bell);
  if (word && (__atomic_load_n(word, __ATOMIC_SEQ_CST) != seen ||
               (now_ns - rung_at >= 0 && now_ns - rung_at < AFTER_RING_NS))) {
    if (__atomic_load_n(word, __ATOMIC_SEQ_CST) != seen)
      rung_at = now_ns;
    sched_yield();
    return;
  }
  long longest = word && whole_wall_here ? static_cast<long>(LONGEST_SLEEP * 1e9) : NAP_NS;
  long wait_ns = static_cast<long>(seconds * 1e9);
  timespec wait{0, wait_ns < longest ? wait_ns : longest};
  if (!word) {
    nanosleep(&wait, nullptr);
    return;
  }
  syscall(SYS_futex, word, FUTEX_WAIT, seen, &wait, nullptr, 0);
  if (__atomic_load_n(word, __ATOMIC_SEQ_CST) != seen) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    rung_at = (now.tv_sec % 1000000) * 1000000000L + now.tv_nsec;
  }
}
