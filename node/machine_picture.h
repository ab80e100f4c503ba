// One picture per machine. The tiles of a machine (the processes that share its memory) hold
// one decoded picture between them: one tile of the machine reads the file into memory that
// the others map, and all of them draw from it. The other tiles write the reader's log lines
// under their own prefix and apply the reader's outcome as the reading tile does, so that each
// tile's log and exit status are those of a tile that had read the file itself.
#pragma once

#include "readers/texture.h"

#include <mpi.h>

// Groups the tiles by machine (collective over tiles) and makes new pictures in the memory the
// machine's tiles share. Tiles only, once, on the command thread.
void machinePictureStart(MPI_Comm tiles);

// The tile's part of a load command (command thread, every tile of the machine at once):
// `path` is read on one tile of the machine. Gives the picture for prepareImage (the reader's
// Texture on the reading tile, a record of the same shared pixels on the others), or none when
// the reader refused the file.
Texture *machinePictureRead(char *path);

// A picture prepared for later (preloading, every tile of the machine at once): read as a load
// reads it, into the slot that is not on show, which stays on show. Gives the picture or none.
Texture *machinePicturePreload(char *path);
// The prepared picture becomes the one on show: call before prepareImage takes it.
void machinePictureShowPreloaded(const Texture *texture);
// The prepared picture is not shown after all: its record is released and its slot emptied.
void machinePictureDropPreloaded(Texture *texture);

// After a load, once the tile has asked for the new picture to be drawn: the machine's memory
// of the previous picture is given back when every tile has let go of it.
void machinePictureSettle();

// Called by the shutdown as the process ends: the tiles of a machine that end on a reader's
// outcome (the reading tile reports it before it applies it, the others apply it as they
// receive it) wait a while for each other here, so that each has written what it had to say
// before the first of them leaves.
void machinePictureEnding();
