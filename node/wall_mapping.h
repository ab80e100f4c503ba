// Where the wall's picture falls on one tile window: for every window pixel, which pixel of the
// stored picture it shows, or none. Drawing and tests take the picture's layout from here only.
//
// The wall in wall pixels: origin at the lower-left corner of tile (0, 0), x to the right, y
// upward. Tile (column, row) covers the window-sized area that starts at column·(W + bezel
// width), row·(H + bezel height): the bezels are wall area that no window shows. At zoom 1 the
// picture fills the whole wall, bezels included (stretch), or the largest area of its own
// proportions, centred (keep); its lower-left corner then moves by the pan offsets and the
// picture grows by the zoom away from that corner. Positions are rounded to whole window pixels
// as the rasteriser rounds a raster position, and window pixel c shows picture pixel
// floor((c + 0.5 − corner) / scale): the same pixels as the whole picture drawn by OpenGL with
// that pixel zoom, apart from pixel centres that lie exactly on an edge between two pixels.
// A picture whose orientation tag the settings apply is laid out as it is to be seen (turned or
// mirrored, its width and height swapped for quarter turns); only the lookup goes back to the
// pixels as stored.
#pragma once

#include "display_settings.h"

#include <cstdint>
#include <vector>

struct TileView {
  int grid_width;  // tiles across the wall
  int grid_height; // tiles up the wall
  int column;      // this tile's column (0 = left)
  int row;         // this tile's row (0 = bottom)
  int width;       // window size in pixels
  int height;
  double zoom;  // 1 = the picture fills the wall (as the fit allows)
  double pan_x; // picture offset in window pixels
  double pan_y;
};

// A stored picture: height rows of width RGBA pixels, bottom row first.
struct PictureSize {
  int width;
  int height;
  int orientation; // how the stored picture is to be shown: 1 as stored ... 8 (EXIF values)
};

// The lookup of one tile: column c shows the picture pixel at offset columns[c] + rows[r] (in
// pixels from the start of the stored picture) in window row r (0 = bottom). An entry of -1
// shows black. The visible columns (and rows) form one run, [first, end).
struct TileLookup {
  std::vector<int64_t> columns;
  std::vector<int64_t> rows;
  int first_column = 0, end_column = 0;
  int first_row = 0, end_row = 0;
};

// Fills `lookup` for one tile (reusing its storage: no allocation once it has the window's size).
void mapTile(const TileView &view, const DisplaySettings &settings, const PictureSize &picture,
             TileLookup &lookup);

// The picture's orientation as shown: the stored value when the settings turn pictures and the
// value is one of 1 ... 8, otherwise 1.
int shownOrientation(const DisplaySettings &settings, int stored);
