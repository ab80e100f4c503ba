// Whether this machine's tiles outnumber its cores. Waiting by spinning, and a renderer that
// draws on threads of its own, pay only when every tile has a core to itself; on a machine that
// runs more tiles than it has cores, the time a tile spends spinning or handing its drawing to
// other threads is taken from the tiles that still draw.
#pragma once

#include <mpi.h>

// Tiles on this machine: collective over `tiles`, the tiles' communicator.
int tilesOnThisMachine(MPI_Comm tiles);

// The cores this process may run on.
int usableCores();

// More tiles than one a core (`tiles_here` tiles on a machine of `cores` cores).
bool machineCrowded(int tiles_here, int cores);

// Main thread, before the window thread starts: on a crowded machine the software renderer
// draws in the tile's own thread instead of handing each frame to threads of its own, unless
// the renderer's setting is given (LP_NUM_THREADS).
void fitRendererToMachine(int tiles_here, int cores);
