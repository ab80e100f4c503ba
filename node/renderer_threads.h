// The software renderer's drawing threads on a machine with no more cores than tiles. Mesa's
// software renderer hands each frame to threads of its own, one a core; that pays when a tile
// has cores to itself, but on a machine with as many tiles as cores or more every tile's frame
// is handed over and back between threads that take turns on the same cores. There each tile draws
// in its own thread (about a sixth less CPU a frame of a 200 x 200 window, and no threads
// besides), unless the renderer's own setting (LP_NUM_THREADS) is given.
#pragma once

#include <mpi.h>

// Tiles on this machine: collective over `tiles`, the tiles' communicator.
int tilesOnThisMachine(MPI_Comm tiles);

// The cores this process may run on.
int usableCores();

// No core to spare beyond one a tile (`tiles_here` tiles on a machine of `cores` cores).
bool machineCrowded(int tiles_here, int cores);

// Main thread, before the window thread starts (the renderer reads its setting when the window
// opens).
void fitRendererToMachine(int tiles_here, int cores);
