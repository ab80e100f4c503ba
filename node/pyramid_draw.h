// The window's pixels of a tiled picture with reduced levels (a pyramid), built from the decoded
// tiles in the machine's tile cache. The mapping is the one of every picture (mapTile), over the
// full-resolution picture; each window pixel then reads the level chosen for the zoom.
#pragma once

#include "readers/tiff_file.h"
#include "tile_cache.h"
#include "wall_mapping.h"

#include <cstdint>
#include <vector>

struct PyramidPicture {
  std::vector<TiffLevel> levels; // the full picture first
  int orientation = 1;
  uint32_t generation = 0;
  TileCache::Layout layout;
};

struct WantedTile {
  uint32_t level;
  uint32_t column;
  uint32_t row;
  bool operator==(const WantedTile &) const = default;
};

// Window pixels per full-resolution picture pixel along the stored picture's x and y.
void pictureScale(const TileView &view, const DisplaySettings &settings,
                  const PyramidPicture &picture, double &scale_x, double &scale_y);

// The coarsest level with at least one of its pixels per window pixel at these scales (the full
// picture when none has).
int chooseLevel(const PyramidPicture &picture, double scale_x, double scale_y);

// The zoom at which one pixel of the full picture covers 2 x 2 window pixels, and at least 10.
double pyramidZoomLimit(const TileView &view, const DisplaySettings &settings,
                        const PyramidPicture &picture);

// Fills `frame` (view.width x view.height, bottom row first; black where nothing shows) from the
// level chosen for the view (or `level` when it is 0 or more), falling back to coarser levels
// where its tiles are not decoded yet. `wanted` gets the tiles that are missing: the coarsest
// level's first, then the chosen level's, nearest the window's centre first. Gives whether the
// chosen level's tiles were all there.
bool buildPyramidFrame(const TileView &view, const DisplaySettings &settings,
                       const PyramidPicture &picture, TileCache &cache,
                       std::vector<uint32_t> &frame, std::vector<WantedTile> &wanted,
                       int level = -1);
