// The picture of one tile, drawn with OpenGL into the current context. No window system here,
// so a test can draw into any context.
#pragma once

#include "wall_mapping.h"

struct TileImage {
  const unsigned char *pixels; // height rows of width RGBA pixels, bottom row first; none: no image
  int width;
  int height;
  int orientation = 1; // the stored picture's orientation tag (1 ... 8), applied when set to
};

// Sets the viewport of a w x h tile window at (column, row): as large as the window, centred
// on the wall's lower-left corner, so that raster position (0, 0) is that corner.
void setTileViewport(int column, int row, int w, int h);

// Clears the draw buffer and draws the tile's picture (nothing before the first load): the
// window's pixels are looked up in the picture (wall_mapping.h) into a window-sized frame that
// is drawn one to one, so the cost follows the window's size, not the picture's. Expects the
// viewport of setTileViewport and the identity matrices; leaves the pixel-store state as it
// found it (the defaults). Allocates only when the window has grown.
void drawPicture(const TileView &view, const DisplaySettings &settings, const TileImage &image);

// The plain wall's picture drawn the direct way: the whole image in one pixel transfer, scaled
// by the pixel zoom, clipping keeping the window's part. The reference that drawPicture matches
// at default settings (apart from exact ties); for tests and benchmarks.
void drawWholePicture(const TileView &view, const TileImage &image);
