// The picture of one tile, drawn with OpenGL into the current context: the whole image scaled
// to the wall (gw·W·z by gh·H·z window pixels), its lower-left corner at the pan offset from
// the wall's lower-left corner. No window system here, so a test can draw into any context.
#pragma once

struct TileView {
  int grid_width;  // tiles across the wall
  int grid_height; // tiles up the wall
  int column;      // this tile's column (0 = left)
  int row;         // this tile's row (0 = bottom)
  int width;       // window size in pixels
  int height;
  double zoom;  // 1 = the image spans the wall
  double pan_x; // picture offset in window pixels
  double pan_y;
};

struct TileImage {
  const unsigned char *pixels; // height rows of width RGBA pixels, bottom row first; none: no image
  int width;
  int height;
};

enum class DrawMode {
  whole,       // the whole image in one pixel transfer, clipping keeps the window's part
  window_part, // only the source pixels that fall on the window, the same pixels on screen
};

// Sets the viewport of a w x h tile window at (column, row): as large as the window, centred
// on the wall's lower-left corner, so that raster position (0, 0) is that corner.
void setTileViewport(int column, int row, int w, int h);

// Clears the draw buffer and draws the image (nothing before the first load). Expects the
// viewport of setTileViewport and the identity matrices; leaves the pixel-store state as it
// found it (the defaults).
void drawPicture(const TileView &view, const TileImage &image, DrawMode mode);

// The largest number of pixels of a row or column that one pixel transfer may carry; larger
// visible parts are drawn in pieces. Read once from the context (GL_MAX_TEXTURE_SIZE).
void setPixelTransferLimit(int pixels);

// How many image pixels the last drawPicture handed to OpenGL (for tests and benchmarks).
long long pixelsTransferred();
