#include "wall_mapping.h"

#include <cmath>

namespace {
// One axis of the tile window: the picture's corner on window coordinate `origin`, `scale`
// window pixels per picture pixel, `size` picture pixels (as shown).
struct Axis {
  long origin;
  double scale;
  int size;
};

// The wall's extent on one axis, bezels included, in wall pixels.
double wallExtent(int tiles, int window, int bezel) {
  return static_cast<double>(tiles) * window + static_cast<double>(tiles - 1) * bezel;
}

// Where the wall's lower-left corner lies in the window of tile `index` (window coordinates,
// in float as the rasteriser has it): the centre of a window-sized viewport shifted so, half a
// pixel further right or up in a window of odd size.
float wallCorner(int index, int window, int bezel) {
  long viewport = -(window / 2) - static_cast<long>(index) * (window + bezel);
  return static_cast<float>(viewport) + static_cast<float>(window) * 0.5f;
}

// The picture's corner on the window, rounded as a raster position is; false when it lies too
// far off for any of the picture to show (or the pan is no number).
bool cornerOnWindow(float wall_corner, double offset, long &origin) {
  float corner = wall_corner + static_cast<float>(offset);
  if (!(std::fabs(corner) < 1e9f))
    return false;
  origin = std::lround(corner);
  return true;
}

// How picture pixel u of one shown axis is found in the stored picture: `stride` pixels a step,
// counted from the far end when `flip` is set.
struct Step {
  bool flip;
  int64_t stride;
};

void lookupAxis(const Axis &axis, const Step &step, int extent, std::vector<int64_t> &offsets,
                int &first, int &end) {
  offsets.assign(static_cast<size_t>(extent > 0 ? extent : 0), -1);
  first = end = 0;
  if (!(axis.scale > 0.0) || axis.size <= 0)
    return;
  bool seen = false;
  for (int c = 0; c < extent; ++c) {
    double t = (c + 0.5 - static_cast<double>(axis.origin)) / axis.scale;
    if (!(t >= 0.0 && t < axis.size))
      continue;
    int64_t u = static_cast<int64_t>(t);
    offsets[static_cast<size_t>(c)] = (step.flip ? axis.size - 1 - u : u) * step.stride;
    if (!seen)
      first = c;
    seen = true;
    end = c + 1;
  }
}
} // namespace

int shownOrientation(const DisplaySettings &settings, int stored) {
  return settings.orient && stored >= 1 && stored <= 8 ? stored : 1;
}

void mapTile(const TileView &view, const DisplaySettings &settings, const PictureSize &picture,
             TileLookup &lookup) {
  const int orientation = shownOrientation(settings, picture.orientation);
  const bool turned = orientation >= 5; // rows of the stored picture become columns
  const int shown_w = turned ? picture.height : picture.width;
  const int shown_h = turned ? picture.width : picture.height;
  const int64_t row = picture.width; // pixels from one stored row to the next
  // Per orientation (the EXIF value; 0 unused): whether the shown picture's columns and its rows
  // count from the far end of the stored picture's rows (or columns, when turned).
  static const bool flips[9][2] = {{false, false}, {false, false}, {true, false},
                                   {true, true},   {false, true},  {true, true},
                                   {false, true},  {false, false}, {true, false}};
  const Step step_x{flips[orientation][0], turned ? row : 1};
  const Step step_y{flips[orientation][1], turned ? 1 : row};

  const int bezel_w = settings.bezel_width, bezel_h = settings.bezel_height;
  Axis ax{0, 0.0, shown_w}, ay{0, 0.0, shown_h};
  bool placed = false;
  if (shown_w > 0 && shown_h > 0) {
    const double wall_w = wallExtent(view.grid_width, view.width, bezel_w);
    const double wall_h = wallExtent(view.grid_height, view.height, bezel_h);
    // The scales in double, integers converted first, handed on as float (as a pixel zoom is).
    double offset_x = 0.0, offset_y = 0.0;
    if (settings.keep) {
      float scale;
      if (wall_w * shown_h <= wall_h * shown_w) { // the width limits: bands above and below
        scale = static_cast<float>(wall_w * view.zoom / shown_w);
        offset_y = (wall_h - wall_w * shown_h / shown_w) / 2.0;
      } else {
        scale = static_cast<float>(wall_h * view.zoom / shown_h);
        offset_x = (wall_w - wall_h * shown_w / shown_h) / 2.0;
      }
      ax.scale = ay.scale = scale;
    } else {
      ax.scale = static_cast<float>(wall_w * view.zoom / shown_w);
      ay.scale = static_cast<float>(wall_h * view.zoom / shown_h);
    }
    placed = cornerOnWindow(wallCorner(view.column, view.width, bezel_w), view.pan_x + offset_x,
                            ax.origin) &&
             cornerOnWindow(wallCorner(view.row, view.height, bezel_h), view.pan_y + offset_y,
                            ay.origin);
  }
  if (!placed)
    ax.size = ay.size = 0;
  lookupAxis(ax, step_x, view.width, lookup.columns, lookup.first_column, lookup.end_column);
  lookupAxis(ay, step_y, view.height, lookup.rows, lookup.first_row, lookup.end_row);
}
