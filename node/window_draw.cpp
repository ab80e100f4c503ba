#include "window_draw.h"

#include <GL/gl.h>
#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {
int transfer_limit = 4096; // until the context tells the real one

// Source pixels [first, first + count) of one axis.
struct Span {
  int first;
  int count;
};

// The source pixels of one axis that can land on window pixels [0, extent): window pixel c,
// centre c + 0.5, shows source pixel floor((c + 0.5 - origin) / scale). One pixel of margin
// on each side keeps rounding in the rasteriser from ever uncovering a window pixel.
Span visibleSpan(double origin, double scale, int size, int extent) {
  if (!(scale > 0.0) || size <= 0 || extent <= 0)
    return {0, 0};
  double first = std::floor((0.5 - origin) / scale) - 1.0;
  double end = std::floor((extent - 0.5 - origin) / scale) + 2.0;
  first = std::clamp(first, 0.0, static_cast<double>(size)); // also catches far-away pans
  end = std::clamp(end, 0.0, static_cast<double>(size));
  if (!(end > first))
    return {0, 0};
  return {static_cast<int>(first), static_cast<int>(end) - static_cast<int>(first)};
}

// Puts the raster position at the lower-left corner of the image: the wall's corner, moved by
// the pan offsets (an empty bitmap only moves the raster position, and the move is not clipped).
void moveRasterToImage(double x, double y) {
  glRasterPos2d(0.0, 0.0);
  glBitmap(0, 0, 0.0f, 0.0f, static_cast<GLfloat>(x), static_cast<GLfloat>(y), nullptr);
}

void drawWindowPart(const TileImage &image, double pan_x, double pan_y, GLfloat zoom_x,
                    GLfloat zoom_y, int width, int height) {
  // Where the rasteriser put the image corner for the whole draw: the crop is taken against
  // the same position, so each window pixel shows the same source pixel as in the whole draw.
  moveRasterToImage(pan_x, pan_y);
  GLfloat raster[4];
  glGetFloatv(GL_CURRENT_RASTER_POSITION, raster);
  Span xs = visibleSpan(raster[0], zoom_x, image.width, width);
  Span ys = visibleSpan(raster[1], zoom_y, image.height, height);
  if (xs.count == 0 || ys.count == 0)
    return;

  glPixelStorei(GL_UNPACK_ROW_LENGTH, image.width);
  for (int y = ys.first; y < ys.first + ys.count; y += transfer_limit) {
    int rows = std::min(transfer_limit, ys.first + ys.count - y);
    for (int x = xs.first; x < xs.first + xs.count; x += transfer_limit) {
      int columns = std::min(transfer_limit, xs.first + xs.count - x);
      glPixelStorei(GL_UNPACK_SKIP_PIXELS, x);
      glPixelStorei(GL_UNPACK_SKIP_ROWS, y);
      // The piece's corner lies x source pixels of zoom_x window pixels right of the image's.
      moveRasterToImage(pan_x + x * static_cast<double>(zoom_x),
                        pan_y + y * static_cast<double>(zoom_y));
      glDrawPixels(columns, rows, GL_RGBA, GL_UNSIGNED_BYTE, image.pixels);
    }
  }
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}
} // namespace

void setPixelTransferLimit(int pixels) {
  if (pixels > 0)
    transfer_limit = pixels;
}

void setTileViewport(int column, int row, int w, int h) {
  glViewport(-(w / 2) - column * w, -(h / 2) - row * h, w, h);
}

void drawPicture(const TileView &view, const TileImage &image, DrawMode mode) {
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
  if (mode == DrawMode::whole) {
    moveRasterToImage(view.pan_x, view.pan_y);
    glDrawPixels(image.width, image.height, GL_RGBA, GL_UNSIGNED_BYTE, image.pixels);
    return;
  }
  drawWindowPart(image, view.pan_x, view.pan_y, zoom_x, zoom_y, view.width, view.height);
}
