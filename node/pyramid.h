// Pictures larger than memory: TIFFs with reduced levels (pyramids) are shown from the tiles
// that the windows need, decoded into a cache in the memory the tiles of a machine share. A
// load shows the coarsest level at once; finer tiles are read in the background, nearest the
// view first, and each arrival redraws the window. Whole pictures go through the readers as
// before; a tile shows either kind, whichever was loaded last.
#pragma once

#include "wall_mapping.h"

#include <mpi.h>

// Makes the machine's tile cache (collective over the tiles), once, on the command thread.
// Its size: PAVIX_TILE_CACHE_MIB mebibytes where set, otherwise 1 GiB; never more than a
// quarter of the machine's picture allowance or what /dev/shm has room for.
void pyramidStart(MPI_Comm tiles);

enum class PyramidLoad {
  not_pyramid, // read the file whole, as before
  shown,       // the pyramid is on show
};

// The tile's part of a load command (every tile of a machine at once, command thread): reading
// for the previous pyramid stops; a TIFF with reduced levels that passes the checks is shown.
// `width` and `height` get its full size.
PyramidLoad pyramidLoad(const char *path, int &width, int &height);

// A whole picture replaced the pyramid (its reading stops).
void pyramidForget();

// Whether a pyramid is on show.
bool pyramidShown();

// The highest zoom for the picture on show: 10, or more for a pyramid whose full detail needs
// it (command thread).
double pyramidZoomBound();
