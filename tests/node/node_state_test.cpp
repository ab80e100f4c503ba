// The node's state modules: the image buffer, the view and the window size, each written only
// through its own functions.
#include "image_buffer.h"
#include "log.h"
#include "settings.h"
#include "view_state.h"
#include "window_size.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace {
Texture *picture(int width, int height, int orientation, unsigned char fill) {
  Texture *texture = newTexture(width, height);
  texture->orientation = orientation;
  for (int i = 0; i < width * height * 4; ++i)
    texture->pixels[i] = fill;
  return texture;
}

BufferImage shown() {
  BufferImage seen{nullptr, 0, 0, 0};
  withImage([&seen](const BufferImage &image) { seen = image; });
  return seen;
}
} // namespace

// One test for the buffer's whole life, since the buffer is the process's own.
TEST(ImageBuffer, TakesEachPictureOverAndReleasesThePrevious) {
  rank = 1;
  log_file = std::fopen("/dev/null", "w");
  prepareImage(nullptr); // none before the first load: nothing changes
  EXPECT_FALSE(hasImage());
  EXPECT_EQ(imageBytes(), 0u);
  EXPECT_EQ(shown().pixels, nullptr);

  Texture *first = picture(3, 2, 6, 7);
  const unsigned char *first_pixels = first->pixels;
  prepareImage(first); // the record is released here, the pixels are the buffer's
  EXPECT_TRUE(hasImage());
  EXPECT_EQ(imageBytes(), 24u);
  BufferImage image = shown();
  EXPECT_EQ(image.pixels, first_pixels);
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 2);
  EXPECT_EQ(image.orientation, 6);

  prepareImage(nullptr); // a refused load leaves the picture on show
  EXPECT_EQ(shown().pixels, first_pixels);

  prepareImage(picture(1, 5, 1, 9)); // the first picture's pixels go (LeakSanitizer checks)
  image = shown();
  EXPECT_EQ(image.width, 1);
  EXPECT_EQ(image.height, 5);
  EXPECT_EQ(image.orientation, 1);
  EXPECT_EQ(image.pixels[19], 9);
  EXPECT_EQ(imageBytes(), 20u);
  std::fclose(log_file);
  log_file = nullptr;
}

TEST(ViewState, ZoomStaysWithinOneAndTheBound) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double zoom, bound, expected;
  };
  const Case cases[] = {
      {1.0, 10.0, 1.0},  {0.75, 10.0, 1.0},   {-3.0, 10.0, 1.0}, {nan, 10.0, 1.0},
      {-inf, 10.0, 1.0}, {10.25, 10.0, 10.0}, {inf, 10.0, 10.0}, {14.0, 22.5, 14.0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(clampedZoom(c.zoom, c.bound), c.expected) << c.zoom << " within " << c.bound;
}

TEST(ViewState, CommandsChangeOnlyTheirValues) {
  viewSetZoomStep(0.5);
  viewSetPanStep(8.0);
  viewZoomBy(viewNow().zoom_step);
  viewPanXBy(-viewNow().pan_step);
  viewPanYBy(viewNow().pan_step);
  View now = viewNow();
  EXPECT_EQ(now.zoom, 1.5);
  EXPECT_EQ(now.pan_x, -8.0);
  EXPECT_EQ(now.pan_y, 8.0);
  viewZoomBy(-3 * now.zoom_step);
  viewClampZoom(10.0);
  EXPECT_EQ(viewNow().zoom, 1.0);
  viewSetZoom(12.0);
  viewClampZoom(10.0);
  EXPECT_EQ(viewNow().zoom, 10.0);
  viewReset(); // a new picture: the steps stay
  now = viewNow();
  EXPECT_EQ(now.zoom, 1.0);
  EXPECT_EQ(now.pan_x, 0.0);
  EXPECT_EQ(now.pan_y, 0.0);
  EXPECT_EQ(now.zoom_step, 0.5);
  EXPECT_EQ(now.pan_step, 8.0);
}

TEST(WindowSize, WindowsSideBySideOnOneScreen) {
  EXPECT_EQ(windowSize().width, 200);
  EXPECT_EQ(windowSize().height, 200);
  struct Case {
    WindowSize size;
    int column, row, x, y;
  };
  const Case cases[] = {
      {{200, 200}, 0, 0, 100, 400},
      {{200, 200}, 1, 0, 300, 400},
      {{320, 150}, 2, 1, 740, 250},
      {{320, 150}, 4, 4, 1380, -200},
  };
  for (const Case &c : cases) {
    WindowPosition at = sharedScreenPosition(c.size, c.column, c.row);
    EXPECT_EQ(at.x, c.x);
    EXPECT_EQ(at.y, c.y);
  }
  windowResized(640, 480);
  EXPECT_EQ(windowSize().width, 640);
  EXPECT_EQ(windowSize().height, 480);
}
