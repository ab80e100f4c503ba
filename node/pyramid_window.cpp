// The pyramid's window pixels drawn one to one, as drawPicture draws a whole picture's.
#include "pyramid_window.h"

#include <GL/gl.h>

bool drawPyramid(const TileView &view, const DisplaySettings &settings) {
  static std::vector<uint32_t> frame;
  PyramidFrameSource source = pyramidFrameSource();
  if (!source || !source(view, settings, frame))
    return false;
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  if (view.width <= 0 || view.height <= 0 || frame.empty())
    return true;
  // The raster position at the window's lower-left corner (the viewport of setTileViewport).
  glRasterPos2d(0.0, 0.0);
  GLfloat corner[4];
  glGetFloatv(GL_CURRENT_RASTER_POSITION, corner);
  glBitmap(0, 0, 0.0f, 0.0f, -corner[0], -corner[1], nullptr);
  glPixelZoom(1.0f, 1.0f);
  glDrawPixels(view.width, view.height, GL_RGBA, GL_UNSIGNED_BYTE, frame.data());
  return true;
}
