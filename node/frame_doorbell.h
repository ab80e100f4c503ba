// Sleeping until a frame's word comes: the swap barrier's window threads wait for each other's
// messages in the kernel instead of polling MPI. The tiles of one machine share two counters
// (futexes in memory MPI shares between them), one for messages to the first tile and one for
// messages from it; whoever sends a barrier message counts the bell up and wakes the
// machine's waiters on it, which then look for the message. A message from another
// machine rings no bell here: where the tiles span machines, a waiter looks again after a
// short nap, as it would without the bell.
#pragma once

#include <mpi.h>

// Collective over the tiles, on the command thread, once (swapBarrierStart calls it).
void frameDoorbellStart(MPI_Comm tiles);

enum class Bell { to_first, from_first };

// The bell's count now: read it before looking for messages, and wait with it.
unsigned frameDoorbellLook(Bell bell);

// After a barrier message was sent: wakes this machine's tiles that wait on `bell`.
void frameDoorbellRing(Bell bell);

// Sleeps until the count of `bell` is no longer `seen` or `seconds` have passed (at most a
// short nap where a message may come from another machine, or where there is no bell).
void frameDoorbellWait(Bell bell, unsigned seen, double seconds);
