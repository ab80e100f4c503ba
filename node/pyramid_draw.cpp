/*
 * Turns the mapping every picture uses (mapTile) into pixels read from a pyramid's decoded tiles.
 * The lookup's offsets become full-resolution coordinates per window column and row; atLevel
 * scales them to one level's tile and position inside it. drawLevel finds each tile under the
 * window once in the cache, then copies pixels. buildPyramidFrame picks a level from the scale,
 * paints coarser levels beneath where that level has gaps, and lists the missing tiles, nearest
 * the centre first. The frame source is a function pointer kept atomically for whoever asks for
 * it.
 */
#include "pyramid_draw.h"

#include "pyramid_window.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {
// Atomic so that it can be set and read on different threads without a lock.
std::atomic<PyramidFrameSource> frame_source{nullptr};

// One axis of the window: for each window pixel in the visible run, the full picture's
// coordinate along the stored axis it shows (x from the left, y from the top row).
struct AxisCoordinates {
  std::vector<int64_t> full;
  int first = 0, end = 0;
};

// The same axis at one level: the tile and the position inside it for every window pixel.
struct AxisAtLevel {
  std::vector<uint32_t> tile;
  std::vector<uint32_t> inside;
  uint32_t lowest = 0, highest = 0;
};

// Only entries in [first, end) are filled. A full coordinate scales to the level in proportion:
// full 1000, level 250, tiles of 64, coordinate 999 gives 999 * 250 / 1000 = 249, so tile 3 at 57
// inside. lowest and highest bound the tiles touched; callers never pass an empty run.
void atLevel(const AxisCoordinates &axis, int64_t full_size, int64_t level_size, int tile_size,
             AxisAtLevel &out) {
  out.tile.resize(axis.full.size());
  out.inside.resize(axis.full.size());
  out.lowest = UINT32_MAX;
  out.highest = 0;
  for (int i = axis.first; i < axis.end; ++i) {
    int64_t at = axis.full[i] * level_size / full_size;
    if (at >= level_size)
      at = level_size - 1;
    uint32_t tile = static_cast<uint32_t>(at / tile_size);
    out.tile[i] = tile;
    out.inside[i] = static_cast<uint32_t>(at % tile_size);
    out.lowest = std::min(out.lowest, tile);
    out.highest = std::max(out.highest, tile);
  }
}

// From orientation 5 up, window columns run along the stored picture's y.
bool turnedView(const DisplaySettings &settings, const PyramidPicture &picture) {
  return shownOrientation(settings, picture.orientation) >= 5;
}

// Draws one level over the frame where its tiles are decoded; gives whether all of them were.
// Missing tiles are added to `missing`.
// With `frame` none it only looks.
bool drawLevel(const PyramidPicture &picture, int index, bool turned,
               const AxisCoordinates &columns, const AxisCoordinates &rows, TileCache &cache,
               std::vector<uint32_t> *frame, int width, std::vector<WantedTile> *missing) {
  const TiffLevel &full = picture.levels[0];
  const TiffLevel &level = picture.levels[static_cast<size_t>(index)];
  // Window columns run along the stored x unless the picture is turned.
  AxisAtLevel across, down;
  atLevel(columns, turned ? full.height : full.width, turned ? level.height : level.width,
          turned ? level.tile_height : level.tile_width, across);
  atLevel(rows, turned ? full.width : full.height, turned ? level.width : level.height,
          turned ? level.tile_width : level.tile_height, down);
  // The tiles under the window form the rectangle lowest..highest on each axis; tiles and known
  // hold it with index a * count_down + d.
  const uint32_t count_across = across.highest - across.lowest + 1;
  const uint32_t count_down = down.highest - down.lowest + 1;
  std::vector<const uint32_t *> tiles(static_cast<size_t>(count_across) * count_down);
  std::vector<char> known(tiles.size());
  bool complete = true;
  for (uint32_t a = 0; a < count_across; ++a) {
    for (uint32_t d = 0; d < count_down; ++d) {
      uint32_t column = turned ? down.lowest + d : across.lowest + a;
      uint32_t row = turned ? across.lowest + a : down.lowest + d;
      TileKey key{picture.generation, static_cast<uint32_t>(index), column, row};
      bool bad = false;
      const uint32_t *pixels = cache.find(picture.layout, key, bad);
      tiles[a * count_down + d] = pixels;
      // A tile that failed to decode (bad) counts as known and draws black; an unknown one leaves
      // whatever a coarser level drew beneath it.
      known[a * count_down + d] = pixels || bad;
      if (!pixels && !bad) {
        complete = false;
        if (missing)
          missing->push_back({key.level, column, row});
      }
    }
  }
  // The look-only pass: it only reports completeness and collects missing tiles.
  if (!frame)
    return complete;
  const uint32_t tile_width = static_cast<uint32_t>(level.tile_width);
  // Tile pixels are stored row by row, tile_width per row. Unturned, inside x 5 and y 3 of a
  // 256-wide tile is pixel 5 + 3 * 256 = 773; turned, window columns walk the tile's rows instead.
  const uint32_t step_across = turned ? tile_width : 1, step_down = turned ? 1 : tile_width;
  for (int r = rows.first; r < rows.end; ++r) {
    uint32_t *out = frame->data() + static_cast<size_t>(r) * width;
    const uint32_t d = down.tile[r] - down.lowest;
    const uint32_t inside_down = down.inside[r] * step_down;
    for (int c = columns.first; c < columns.end; ++c) {
      const size_t at = static_cast<size_t>(across.tile[c] - across.lowest) * count_down + d;
      if (!known[at])
        continue;
      const uint32_t *pixels = tiles[at];
      out[c] = pixels ? pixels[across.inside[c] * step_across + inside_down] : 0u;
    }
  }
  return complete;
}
} // namespace

// The wall's width counts the bezels between screens: 4 screens of 1920 with bezels of 40 give 4 *
// 1920 + 3 * 40 = 7800, so a picture 15600 wide shows at 0.5 at zoom 1. With keep, both axes take
// the smaller scale. Turned, the scales swap back to stored axes.
void pictureScale(const TileView &view, const DisplaySettings &settings,
                  const PyramidPicture &picture, double &scale_x, double &scale_y) {
  const bool turned = turnedView(settings, picture);
  const double stored_w = static_cast<double>(picture.levels[0].width);
  const double stored_h = static_cast<double>(picture.levels[0].height);
  const double shown_w = turned ? stored_h : stored_w, shown_h = turned ? stored_w : stored_h;
  const double wall_w = static_cast<double>(view.grid_width) * view.width +
                        static_cast<double>(view.grid_width - 1) * settings.bezel_width;
  const double wall_h = static_cast<double>(view.grid_height) * view.height +
                        static_cast<double>(view.grid_height - 1) * settings.bezel_height;
  double across = wall_w * view.zoom / shown_w, up = wall_h * view.zoom / shown_h;
  if (settings.keep)
    across = up = std::min(across, up);
  scale_x = turned ? up : across;
  scale_y = turned ? across : up;
}

// Tries levels from the coarsest down and takes the first large enough. With full width 8000 at
// scale 0.3 it needs 2400: levels 1000 and 2000 fall short, 4000 is taken.
int chooseLevel(const PyramidPicture &picture, double scale_x, double scale_y) {
  const TiffLevel &full = picture.levels[0];
  for (int index = static_cast<int>(picture.levels.size()) - 1; index > 0; --index) {
    const TiffLevel &level = picture.levels[static_cast<size_t>(index)];
    // A level of half the size holds floor(size / 2) pixels: allow for the rounding.
    if (level.width + 1 >= full.width * scale_x && level.height + 1 >= full.height * scale_y)
      return index;
  }
  return 0;
}

// At zoom 1, a smaller scale of 0.1 gives 2 / 0.1 = 20; 0.25 gives 8, raised to 10. A scale that
// is zero, negative or NaN gives 10.
double pyramidZoomLimit(const TileView &view, const DisplaySettings &settings,
                        const PyramidPicture &picture) {
  TileView at_one = view;
  at_one.zoom = 1.0;
  double scale_x = 0.0, scale_y = 0.0;
  pictureScale(at_one, settings, picture, scale_x, scale_y);
  const double smaller = std::min(scale_x, scale_y);
  if (!(smaller > 0.0))
    return 10.0;
  return std::max(10.0, 2.0 / smaller);
}

bool buildPyramidFrame(const TileView &view, const DisplaySettings &settings,
                       const PyramidPicture &picture, TileCache &cache,
                       std::vector<uint32_t> &frame, std::vector<WantedTile> &wanted, int level) {
  // Kept between frames to reuse its storage; thread_local so callers on different threads each
  // have their own.
  static thread_local TileLookup lookup;
  wanted.clear();
  // Negative sizes count as 0; the frame starts all black.
  frame.assign(static_cast<size_t>(view.width > 0 ? view.width : 0) *
                   static_cast<size_t>(view.height > 0 ? view.height : 0),
               0u);
  if (picture.levels.empty() || frame.empty())
    return true;
  const TiffLevel &full = picture.levels[0];
  const int64_t width = full.width;
  mapTile(
      view, settings,
      PictureSize{static_cast<int>(full.width), static_cast<int>(full.height), picture.orientation},
      lookup);
  // No part of the picture falls in this window: black, nothing wanted.
  if (lookup.first_row == lookup.end_row || lookup.first_column == lookup.end_column)
    return true;
  // The lookup's offsets are y * width + x in the stored picture (rows bottom first); one axis
  // comes from the columns, the other from the rows.
  const bool turned = turnedView(settings, picture);
  AxisCoordinates columns, rows;
  columns.full.assign(lookup.columns.size(), 0);
  rows.full.assign(lookup.rows.size(), 0);
  columns.first = lookup.first_column;
  columns.end = lookup.end_column;
  rows.first = lookup.first_row;
  rows.end = lookup.end_row;
  for (int c = columns.first; c < columns.end; ++c)
    columns.full[c] = turned ? full.height - 1 - lookup.columns[c] / width : lookup.columns[c];
  for (int r = rows.first; r < rows.end; ++r)
    rows.full[r] = turned ? lookup.rows[r] : full.height - 1 - lookup.rows[r] / width;

  // A level of 0 or more is used as given; decodeFirstTiles passes the coarsest.
  int chosen = level;
  if (chosen < 0) {
    double scale_x = 0.0, scale_y = 0.0;
    pictureScale(view, settings, picture, scale_x, scale_y);
    chosen = chooseLevel(picture, scale_x, scale_y);
  }
  const int coarsest = static_cast<int>(picture.levels.size()) - 1;
  std::vector<WantedTile> finer;
  // When the chosen level is complete, one drawing pass suffices and wanted stays empty.
  if (drawLevel(picture, chosen, turned, columns, rows, cache, nullptr, view.width, &finer)) {
    drawLevel(picture, chosen, turned, columns, rows, cache, &frame, view.width, nullptr);
    return true;
  }
  // Where the chosen level has gaps: the finest coarser level that is complete (or the
  // coarsest) first, then each finer one over it where it has tiles.
  int base = chosen;
  // Only the coarsest level's gaps are collected, so a complete coarser level found earlier adds
  // none.
  while (base < coarsest) {
    ++base;
    std::vector<WantedTile> gaps;
    bool complete = drawLevel(picture, base, turned, columns, rows, cache, nullptr, view.width,
                              base == coarsest ? &gaps : nullptr);
    if (base == coarsest)
      wanted = gaps;
    if (complete)
      break;
  }
  // Coarse to fine, so each finer level covers the coarser one wherever its tiles are known.
  for (int index = base; index >= chosen; --index)
    drawLevel(picture, index, turned, columns, rows, cache, &frame, view.width, nullptr);

  // The chosen level's tiles nearest the window's centre first, in the stored picture's
  // full-resolution pixels.
  const TiffLevel &at = picture.levels[static_cast<size_t>(chosen)];
  // The window's centre is the middle of the visible run, in full-resolution stored coordinates.
  const double middle_across =
      static_cast<double>(columns.full[static_cast<size_t>((columns.first + columns.end) / 2)]);
  const double middle_down =
      static_cast<double>(rows.full[static_cast<size_t>((rows.first + rows.end) / 2)]);
  const double centre_x = turned ? middle_down : middle_across;
  const double centre_y = turned ? middle_across : middle_down;
  auto distance = [&](const WantedTile &tile) {
    // A tile's centre in full-resolution pixels: column 2 of 256-wide tiles at a quarter of full
    // width lies at 2.5 * 256 * 4 = 2560.
    double x = (tile.column + 0.5) * at.tile_width * static_cast<double>(full.width) / at.width;
    double y = (tile.row + 0.5) * at.tile_height * static_cast<double>(full.height) / at.height;
    return std::hypot(x - centre_x, y - centre_y);
  };
  // Stable, so tiles at equal distance keep the order drawLevel found them in.
  std::stable_sort(finer.begin(), finer.end(), [&](const WantedTile &a, const WantedTile &b) {
    return distance(a) < distance(b);
  });
  // The chosen level's tiles follow the coarsest level's gaps.
  wanted.insert(wanted.end(), finer.begin(), finer.end());
  // The frame is drawn, but from coarser levels where the chosen one lacks tiles.
  return false;
}

void setPyramidFrameSource(PyramidFrameSource source) { frame_source = source; }

PyramidFrameSource pyramidFrameSource() { return frame_source; }
