// Waking the tiles for a command. Between commands a tile sleeps in the kernel instead of
// polling MPI for the next broadcast: the relay announces every command once it has posted the
// command's broadcast, and the announcement wakes the tiles, which then take the broadcast.
//
// On each machine the processes share a counter of announced commands (a futex in memory MPI
// shares between them). The relay counts up its own machine's counter; on every other machine
// the first tile listens on a TCP connection to the relay, counts up its machine's counter for
// each byte the relay sends and wakes the others. A machine whose connection could not be made
// goes without: its tiles poll for the broadcast as they did before.
#pragma once

// Collective over MPI_COMM_WORLD, on every process's main thread, once, before the relay's
// first broadcast.
void commandWakeStart();

// Relay: the broadcast of a command's code is posted; wakes every tile for it.
void commandWakeAnnounce();

// Tile: sleeps until the relay has announced the next command (at once when it already has,
// or when this machine has no wake-up). Called once per command, before its first broadcast.
void commandWakeWait();
