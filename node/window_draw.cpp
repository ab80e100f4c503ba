#include "window_draw.h"

#include <GL/gl.h>
#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {
int transfer_limit = 4096; // until the context tells the real one
long long transferred = 0; // pixels handed to the last drawPicture's transfers

// How far a piece's first edge may lie from where the whole draw has that edge, in window
// pixels, when the layout leaves no exact room: a pixel centre this near an edge between two
// source pixels is a tie that the rasteriser's float rounding decides for the whole draw too.
constexpr double TIE_SHIFT = 1e-3;

// How far (in source pixels) a pixel centre must stay from an edge between two source pixels
// for the rasteriser's rounding to be sure to put it on the side that exact arithmetic does.
double tieMargin(double t) { return 4e-3 + 1e-6 * std::fabs(t); }

// One axis of the picture as the rasteriser lays it out: the image's corner lands on the
// integer window coordinate `origin` (the raster position, rounded), source pixel i covers
// [origin + i·zoom, origin + (i + 1)·zoom), and window pixel c shows source pixel
// floor((c + 0.5 − origin) / zoom).
struct Axis {
  long origin;
  double zoom;
  int size;   // source pixels
  int extent; // window pixels
};

// A run of source pixels to transfer, and how far its first edge may move (window pixels).
struct Piece {
  int first;
  int count;
  double allowed;
};

double sourceAt(const Axis &axis, int c) { return (c + 0.5 - axis.origin) / axis.zoom; }

// The smallest distance between a window pixel centre and a source pixel edge over the
// window, less the rounding margin, in window pixels: how far a piece may shift the layout
// without changing any window pixel. Negative when an edge lies (almost) on a centre.
double slack(const Axis &axis) {
  double least = 1.0;
  for (int c = 0; c < axis.extent; ++c) {
    double t = sourceAt(axis, c);
    double edge = std::clamp(std::round(t), 0.0, static_cast<double>(axis.size));
    least = std::min(least, std::fabs(t - edge) - tieMargin(t));
  }
  return least * axis.zoom;
}

// A start at or below `wanted` (and above `floor`) whose edge falls no further than `allowed`
// window pixels from an integer window coordinate, where the rasteriser puts a piece's corner;
// failing that, the start whose edge comes nearest. Start 0 is the whole draw's own corner.
int pieceStart(const Axis &axis, int wanted, double allowed, int floor) {
  int best = wanted;
  double best_miss = 1.0;
  for (int s = wanted; s > 0 && s > floor; --s) {
    double edge = s * axis.zoom;
    double miss = std::fabs(std::round(edge) - edge);
    if (miss <= allowed)
      return s;
    if (miss < best_miss) {
      best = s;
      best_miss = miss;
    }
  }
  return floor <= 0 ? 0 : best;
}

// The source pixels of one axis that fall on the window, with a pixel of margin on each side.
Piece visiblePiece(const Axis &axis) {
  if (!(axis.zoom > 0.0) || axis.size <= 0 || axis.extent <= 0)
    return {0, 0, 0.0};
  double first = std::floor(sourceAt(axis, 0)) - 1.0;
  double end = std::floor(sourceAt(axis, axis.extent - 1)) + 2.0;
  first = std::clamp(first, 0.0, static_cast<double>(axis.size)); // also far-away pans
  end = std::clamp(end, 0.0, static_cast<double>(axis.size));
  if (!(end > first))
    return {0, 0, 0.0};
  double allowed = std::max(slack(axis), TIE_SHIFT);
  int start = pieceStart(axis, static_cast<int>(first), allowed, static_cast<int>(first) - 4096);
  return {start, static_cast<int>(end) - start, allowed};
}

// Puts the raster position at the lower-left corner of the image: the wall's corner, moved by
// the pan offsets (an empty bitmap only moves the raster position, and the move is not clipped).
void moveRasterToImage(double x, double y) {
  glRasterPos2d(0.0, 0.0);
  glBitmap(0, 0, 0.0f, 0.0f, static_cast<GLfloat>(x), static_cast<GLfloat>(y), nullptr);
}

// The pieces of one axis, each at most a transfer long; a later piece starts a little before
// its nominal place where that lets its edge land on the whole draw's layout.
int nextStart(const Axis &axis, const Piece &piece, int previous) {
  int nominal = previous + transfer_limit;
  if (nominal >= piece.first + piece.count)
    return nominal;
  return pieceStart(axis, nominal, piece.allowed, previous + transfer_limit / 2);
}

void drawWindowPart(const TileImage &image, double pan_x, double pan_y, GLfloat zoom_x,
                    GLfloat zoom_y, int width, int height) {
  // The raster position of the wall's corner, and of the image's corner as the whole draw
  // places it: the rasteriser rounds the latter to whole window pixels, and every piece is
  // laid out from that rounded corner, exactly as the whole image would be.
  glRasterPos2d(0.0, 0.0);
  GLfloat corner[4];
  glGetFloatv(GL_CURRENT_RASTER_POSITION, corner);
  moveRasterToImage(pan_x, pan_y);
  GLfloat raster[4];
  glGetFloatv(GL_CURRENT_RASTER_POSITION, raster);
  // A corner this far off (a huge or undefined pan) leaves nothing to show.
  if (!(std::fabs(raster[0]) < 1e9 && std::fabs(raster[1]) < 1e9))
    return;
  Axis ax{std::lround(raster[0]), zoom_x, image.width, width};
  Axis ay{std::lround(raster[1]), zoom_y, image.height, height};
  Piece px = visiblePiece(ax);
  Piece py = visiblePiece(ay);
  if (px.count == 0 || py.count == 0)
    return;

  glPixelStorei(GL_UNPACK_ROW_LENGTH, image.width);
  const int x_end = px.first + px.count, y_end = py.first + py.count;
  for (int y = py.first; y < y_end; y = nextStart(ay, py, y)) {
    int rows = std::min(transfer_limit, y_end - y);
    for (int x = px.first; x < x_end; x = nextStart(ax, px, x)) {
      int columns = std::min(transfer_limit, x_end - x);
      glPixelStorei(GL_UNPACK_SKIP_PIXELS, x);
      glPixelStorei(GL_UNPACK_SKIP_ROWS, y);
      // From the wall's corner straight to the integer coordinate of the piece's corner.
      double to_x = static_cast<double>(ax.origin + std::lround(x * ax.zoom)) - corner[0];
      double to_y = static_cast<double>(ay.origin + std::lround(y * ay.zoom)) - corner[1];
      moveRasterToImage(to_x, to_y);
      glDrawPixels(columns, rows, GL_RGBA, GL_UNSIGNED_BYTE, image.pixels);
      transferred += static_cast<long long>(columns) * rows;
    }
  }
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}
} // namespace

long long pixelsTransferred() { return transferred; }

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
  transferred = 0;
  if (!has_image)
    return;
  if (mode == DrawMode::whole) {
    moveRasterToImage(view.pan_x, view.pan_y);
    glDrawPixels(image.width, image.height, GL_RGBA, GL_UNSIGNED_BYTE, image.pixels);
    transferred = static_cast<long long>(image.width) * image.height;
    return;
  }
  drawWindowPart(image, view.pan_x, view.pan_y, zoom_x, zoom_y, view.width, view.height);
}
