// Waking the tiles for a command. Between commands a tile sleeps in the kernel instead of
// polling MPI for the next broadcast: the relay announces every command once it has posted the
// command's broadcast, and the announcement wakes the tiles, which then take the broadcast.
//
// On the relay's machine the processes share a counter of announced commands (a futex in memory
// MPI shares between them), which the relay counts up. Every tile of another machine listens on a
// TCP connection of its own to the relay, which sends it a byte for each command: a tile that
// stops or hangs holds up no other tile's commands. A tile whose wake-up could not be made goes
// without: it polls for the broadcast as it did before.
#pragma once

// Collective over MPI_COMM_WORLD, on every process's main thread, once, before the relay's
// first broadcast.
void commandWakeStart();

// Relay: the broadcast of a command's code is posted; wakes every tile for it.
void commandWakeAnnounce();

// Tile: sleeps until the relay has announced the next command (at once when it already has,
// or when this machine has no wake-up). Called once per command, before its first broadcast.
void commandWakeWait();
