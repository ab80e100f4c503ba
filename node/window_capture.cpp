#include "window_capture.h"

#include "../protocol/commands.h"

#include <GL/freeglut.h>
#include <GL/gl.h>

static constexpr long CAPTURE_PIXELS_MAX = 16000; // 48000 bytes of RGB

CaptureFrame shrinkFrame(const unsigned char *rgba, int width, int height, int longest) {
  CaptureFrame frame;
  if (width <= 0 || height <= 0 || longest <= 0)
    return frame;
  int side = width > height ? width : height;
  int factor = (side + longest - 1) / longest;
  // Small enough for MPI to send at once (its eager limit), so that a capture never waits in
  // a tile for the relay to take it.
  while (static_cast<long>(width / factor) * (height / factor) > CAPTURE_PIXELS_MAX)
    ++factor;
  frame.window_width = width;
  frame.window_height = height;
  frame.width = width / factor;
  frame.height = height / factor;
  if (frame.width == 0 || frame.height == 0) { // a sliver of a window: one pixel of it
    frame.width = frame.width > 0 ? frame.width : 1;
    frame.height = frame.height > 0 ? frame.height : 1;
  }
  frame.rgb.assign(static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height) * 3, 0);
  const size_t stride = static_cast<size_t>(width) * 4;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      unsigned sum[3] = {0, 0, 0}, count = 0;
      for (int dy = 0; dy < factor && y * factor + dy < height; ++dy) {
        const unsigned char *p = rgba + static_cast<size_t>(y * factor + dy) * stride +
                                 static_cast<size_t>(x * factor) * 4;
        for (int dx = 0; dx < factor && x * factor + dx < width; ++dx, p += 4, ++count)
          for (int c = 0; c < 3; ++c)
            sum[c] += p[c];
      }
      unsigned char *out = &frame.rgb[(static_cast<size_t>(y) * frame.width + x) * 3];
      for (int c = 0; c < 3; ++c)
        out[c] = static_cast<unsigned char>((sum[c] + count / 2) / count);
    }
  }
  return frame;
}

CaptureFrame captureWindow(int request, int column, int row) {
  int width = glutGet(GLUT_WINDOW_WIDTH), height = glutGet(GLUT_WINDOW_HEIGHT);
  std::vector<unsigned char> pixels;
  if (width > 0 && height > 0) {
    pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    // The frame just drawn, before it is swapped onto the screen.
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
  }
  CaptureFrame frame = shrinkFrame(pixels.data(), width, height, CAPTURE_SIDE);
  frame.request = request;
  frame.column = column;
  frame.row = row;
  return frame;
}
