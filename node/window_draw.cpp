#include "window_draw.h"

#include <GL/gl.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {
TileLookup lookup;           // the window's pixels in the picture, rebuilt at each redraw
std::vector<uint32_t> frame; // the window's pixels, bottom row first

// Puts the raster position at the lower-left corner of the image: the wall's corner, moved by
// the offsets (an empty bitmap only moves the raster position, and the move is not clipped).
void moveRasterFromWallCorner(double x, double y) {
  glRasterPos2d(0.0, 0.0);
  glBitmap(0, 0, 0.0f, 0.0f, static_cast<GLfloat>(x), static_cast<GLfloat>(y), nullptr);
}

// Fills the frame from the lookup: black outside the picture, a window row that shows the same
// picture row as the row below it is copied from there.
void fillFrame(const TileImage &image, int width, int height) {
  const size_t w = static_cast<size_t>(width);
  for (int r = 0; r < height; ++r) {
    uint32_t *out = frame.data() + static_cast<size_t>(r) * w;
    if (r < lookup.first_row || r >= lookup.end_row) {
      std::fill(out, out + w, 0u);
      continue;
    }
    if (r > lookup.first_row && lookup.rows[r] == lookup.rows[r - 1]) {
      std::memcpy(out, out - w, w * sizeof *out);
      continue;
    }
    const unsigned char *source = image.pixels + lookup.rows[r] * 4;
    const int64_t *columns = lookup.columns.data();
    std::fill(out, out + lookup.first_column, 0u);
    for (int c = lookup.first_column; c < lookup.end_column; ++c)
      std::memcpy(out + c, source + columns[c] * 4, 4);
    std::fill(out + lookup.end_column, out + w, 0u);
  }
}
} // namespace

void setTileViewport(int column, int row, int w, int h) {
  glViewport(-(w / 2) - column * w, -(h / 2) - row * h, w, h);
}

void drawPicture(const TileView &view, const DisplaySettings &settings, const TileImage &image) {
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  if (!image.pixels || image.width <= 0 || image.height <= 0 || view.width <= 0 || view.height <= 0)
    return;
  mapTile(view, settings, PictureSize{image.width, image.height, image.orientation}, lookup);
  if (lookup.first_row == lookup.end_row || lookup.first_column == lookup.end_column)
    return; // nothing of the picture on this window
  frame.resize(static_cast<size_t>(view.width) * static_cast<size_t>(view.height));
  fillFrame(image, view.width, view.height);

  // One to one from the window's lower-left corner.
  glRasterPos2d(0.0, 0.0);
  GLfloat corner[4];
  glGetFloatv(GL_CURRENT_RASTER_POSITION, corner);
  moveRasterFromWallCorner(-corner[0], -corner[1]);
  glPixelZoom(1.0f, 1.0f);
  glDrawPixels(view.width, view.height, GL_RGBA, GL_UNSIGNED_BYTE, frame.data());
}

void drawWholePicture(const TileView &view, const TileImage &image) {
  bool has_image = image.pixels && image.width > 0 && image.height > 0;
  // The pixel zoom: computed in double, integers converted first, then handed over as float.
  GLfloat zoom_x = 0.0f, zoom_y = 0.0f;
  if (has_image) {
    zoom_x = static_cast<GLfloat>(static_cast<double>(view.grid_width) * view.width * view.zoom /
                                  image.width);
    zoom_y = static_cast<GLfloat>(static_cast<double>(view.grid_height) * view.height * view.zoom /
                                  image.height);
  }
  glPixelZoom(zoom_x, zoom_y);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  if (!has_image)
    return;
  moveRasterFromWallCorner(view.pan_x, view.pan_y);
  glDrawPixels(image.width, image.height, GL_RGBA, GL_UNSIGNED_BYTE, image.pixels);
  glPixelZoom(1.0f, 1.0f);
}
