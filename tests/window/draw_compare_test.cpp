// The tile's window-sized drawing (each window pixel looked up in the picture) must put the same
// pixels on screen as drawing the whole image with the pixel zoom and letting clipping discard
// the rest. Both ways render into the back buffer of a window of the tile window's size and are
// read back pixel for pixel.
//
// The one freedom left is a tie: a pixel centre that lies exactly (within float rounding) on the
// edge between two source pixels, as with zoom factors such as 1.25 or 2.5. Which of the two the
// rasteriser picks there comes from its float rounding, so the two ways may pick differently;
// such a pixel must show one of the two, and no other pixel may differ at all.
#include "../../node/window_draw.h"

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {
struct Image {
  int width, height;
  std::vector<unsigned char> pixels;
};

// Every pixel carries its own coordinates (x < 4096, y < 2048), so each window pixel tells
// which source pixel it shows; blue's top bit tells image from background.
Image coordinateImage(int width, int height) {
  Image image{width, height, std::vector<unsigned char>(size_t(width) * height * 4)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned char *p = &image.pixels[(size_t(y) * width + x) * 4];
      p[0] = static_cast<unsigned char>(x & 255);
      p[1] = static_cast<unsigned char>(y & 255);
      p[2] = static_cast<unsigned char>(128 | ((x >> 8) & 15) | (((y >> 8) & 7) << 4));
      p[3] = 255;
    }
  return image;
}

struct Shown {
  bool image; // false: background
  int x, y;
};

Shown decode(const unsigned char *p) {
  return {(p[2] & 128) != 0, p[0] | ((p[2] & 15) << 8), p[1] | (((p[2] >> 4) & 7) << 8)};
}

// One double-buffered window per tile window size, drawn into and read back from its back
// buffer before any swap: the same kind of buffer as the tile window's.
class Windows {
public:
  void use(int width, int height) {
    for (auto &w : windows_)
      if (w.width == width && w.height == height) {
        glutSetWindow(w.id);
        return;
      }
    glutInitWindowSize(width, height);
    glutInitWindowPosition(0, 0);
    int id = glutCreateWindow("draw compare");
    glutDisplayFunc([] {});
    windows_.push_back({id, width, height});
    for (int i = 0; i < 10; ++i)
      glutMainLoopEvent();
  }
  void closeAll() {
    for (auto &w : windows_)
      glutDestroyWindow(w.id);
    windows_.clear();
  }

private:
  struct Window {
    int id, width, height;
  };
  std::vector<Window> windows_;
};

Windows windows;

std::vector<unsigned char> readBack(int width, int height) {
  std::vector<unsigned char> pixels(size_t(width) * height * 4);
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

struct Case {
  int image_w, image_h;
  int grid_w, grid_h, column, row;
  int window_w, window_h;
  double zoom, pan_x, pan_y;
};

std::string describe(const Case &c) {
  char text[256];
  std::snprintf(text, sizeof text,
                "image %dx%d, grid %dx%d tile (%d,%d), window %dx%d, zoom %g, pan %g,%g", c.image_w,
                c.image_h, c.grid_w, c.grid_h, c.column, c.row, c.window_w, c.window_h, c.zoom,
                c.pan_x, c.pan_y);
  return text;
}

enum class Way { whole, window };

// Draws one view; leaves the raster position where the last transfer put it (for the whole
// draw: the image's corner).
std::vector<unsigned char> render(const Case &c, const Image &image, Way way) {
  windows.use(c.window_w, c.window_h);
  glDrawBuffer(GL_BACK);
  setTileViewport(c.column, c.row, c.window_w, c.window_h);
  TileView view{c.grid_w,   c.grid_h, c.column, c.row,  c.window_w,
                c.window_h, c.zoom,   c.pan_x,  c.pan_y};
  TileImage tile_image{image.pixels.data(), image.width, image.height};
  if (way == Way::whole)
    drawWholePicture(view, tile_image);
  else
    drawPicture(view, DisplaySettings{}, tile_image);
  return readBack(c.window_w, c.window_h);
}

// Where the source pixel edges lie for one axis of the whole draw: the image's corner on the
// rounded raster position, source pixel i across [origin + i·zoom, origin + (i + 1)·zoom).
struct Layout {
  long origin;
  double zoom;
  // How near window pixel c's centre lies to a source pixel edge, in window pixels.
  double nearestEdge(int c) const {
    double t = (c + 0.5 - origin) / zoom;
    return std::fabs(t - std::round(t)) * zoom;
  }
};

// A pixel centre within this distance of a source pixel edge is a tie: the whole draw's choice
// of side there is the rasteriser's float rounding, and the lookup may round the other way.
constexpr double TIE = 2e-3;

struct Outcome {
  int differing = 0; // window pixels that differ
  int ties = 0;      // of them, pixels on a tie that show a neighbour of the whole draw's pixel
  std::string first; // the first difference that is no tie
};

Outcome differences(const std::vector<unsigned char> &whole,
                    const std::vector<unsigned char> &window, int width, const Layout &lx,
                    const Layout &ly) {
  Outcome out;
  for (size_t i = 0; i < whole.size(); i += 4) {
    if (whole[i] == window[i] && whole[i + 1] == window[i + 1] && whole[i + 2] == window[i + 2])
      continue;
    ++out.differing;
    int c = static_cast<int>(i / 4 % width), r = static_cast<int>(i / 4 / width);
    Shown a = decode(&whole[i]), b = decode(&window[i]);
    auto near_x = [&] { return lx.nearestEdge(c) <= TIE + 1e-6 * std::fabs(c - lx.origin); };
    auto near_y = [&] { return ly.nearestEdge(r) <= TIE + 1e-6 * std::fabs(r - ly.origin); };
    bool tie;
    if (a.image != b.image) // the image's own edge: one axis decides
      tie = near_x() || near_y();
    else
      tie = (a.x == b.x || (near_x() && std::abs(a.x - b.x) <= 1)) &&
            (a.y == b.y || (near_y() && std::abs(a.y - b.y) <= 1));
    if (tie) {
      ++out.ties;
    } else if (out.first.empty()) {
      out.first = "first at window pixel (" + std::to_string(c) + "," + std::to_string(r) +
                  "): whole shows " +
                  (a.image ? std::to_string(a.x) + "," + std::to_string(a.y) : "background") +
                  ", window " +
                  (b.image ? std::to_string(b.x) + "," + std::to_string(b.y) : "background");
    }
  }
  return out;
}

int nonBlack(const std::vector<unsigned char> &pixels) {
  int count = 0;
  for (size_t i = 0; i < pixels.size(); i += 4)
    count += pixels[i] || pixels[i + 1] || pixels[i + 2];
  return count;
}

class DrawCompare : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    int argc = 1;
    char name[] = "draw_compare_test";
    char *argv[] = {name, nullptr};
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE);
  }
  static void TearDownTestSuite() { windows.closeAll(); }

  // Compares both ways on every view: the same pixels, apart from ties (a pixel centre on the
  // edge between two source pixels), and those few.
  void compare(const std::vector<Case> &cases) {
    int failing = 0;
    long long ties = 0, compared = 0;
    for (const Case &c : cases) {
      Image image = coordinateImage(c.image_w, c.image_h);
      auto whole = render(c, image, Way::whole);
      GLfloat raster[4];
      glGetFloatv(GL_CURRENT_RASTER_POSITION, raster);
      auto window = render(c, image, Way::window);
      Layout lx{std::lround(raster[0]),
                static_cast<GLfloat>(c.grid_w * double(c.window_w) * c.zoom / c.image_w)};
      Layout ly{std::lround(raster[1]),
                static_cast<GLfloat>(c.grid_h * double(c.window_h) * c.zoom / c.image_h)};
      Outcome out = differences(whole, window, c.window_w, lx, ly);
      ties += out.ties;
      compared += static_cast<long long>(c.window_w) * c.window_h;
      if (out.differing > out.ties && failing++ < 10)
        ADD_FAILURE() << describe(c) << ": " << out.differing - out.ties
                      << " pixels differ off ties, " << out.first;
    }
    EXPECT_EQ(failing, 0) << "of " << cases.size() << " views";
    std::printf("%lld of %lld window pixels lie on ties that the two ways resolved differently\n",
                ties, compared);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    RecordProperty("tie_pixels", std::to_string(ties));
  }
};

// The worked cases of a 2x1 wall, plus zoomed and panned views of every tile of a 3x2 wall.
TEST_F(DrawCompare, SameOnEveryTileOfZoomedAndPannedWalls) {
  std::vector<Case> cases;
  const double zooms[] = {1.0, 1.25, 2.0, 2.5, 3.75, 7.3, 10.0};
  const double pans[][2] = {{0, 0}, {5, 0}, {-35, 20}, {12.5, -7.5}, {0.3, 0.7}, {-250, -130}};
  for (double zoom : zooms)
    for (auto &pan : pans) {
      cases.push_back({400, 200, 2, 1, 0, 0, 200, 200, zoom, pan[0], pan[1]});
      cases.push_back({400, 200, 2, 1, 1, 0, 200, 200, zoom, pan[0], pan[1]});
      cases.push_back({100, 50, 2, 1, 1, 0, 200, 200, zoom, pan[0], pan[1]});
      for (int column = 0; column < 3; ++column)
        for (int row = 0; row < 2; ++row)
          cases.push_back({613, 389, 3, 2, column, row, 200, 200, zoom, pan[0], pan[1]});
    }
  compare(cases);
}

// Odd window sizes put the wall's corner half a pixel off the pixel grid.
TEST_F(DrawCompare, SameInOddSizedWindows) {
  std::vector<Case> cases;
  const double zooms[] = {1.0, 1.25, 1.5, 3.0, 4.75, 9.5};
  const double pans[][2] = {{0, 0}, {5, 5}, {-15, 35}, {2.5, -0.25}};
  const int sizes[][2] = {{201, 199}, {333, 97}, {57, 211}};
  for (double zoom : zooms)
    for (auto &pan : pans)
      for (auto &size : sizes) {
        cases.push_back({1000, 700, 2, 2, 1, 1, size[0], size[1], zoom, pan[0], pan[1]});
        cases.push_back({97, 61, 3, 1, 2, 0, size[0], size[1], zoom, pan[0], pan[1]});
        cases.push_back({640, 480, 5, 5, 3, 2, size[0], size[1], zoom, pan[0], pan[1]});
      }
  compare(cases);
}

// Images smaller and larger than the window, the picture far outside the window, no image.
TEST_F(DrawCompare, SameAtTheEdges) {
  std::vector<Case> cases = {
      {1, 1, 1, 1, 0, 0, 200, 200, 1.0, 0, 0},         // one pixel fills the wall
      {3, 2, 2, 2, 1, 0, 199, 201, 3.25, 7, -3},       // few, huge source pixels
      {4096, 3, 2, 1, 1, 0, 200, 200, 1.0, 0, 0},      // many source pixels to a window pixel
      {400, 200, 2, 1, 0, 0, 200, 200, 1.0, 5000, 0},  // panned out of sight to the right
      {400, 200, 2, 1, 1, 0, 200, 200, 1.0, -5000, 0}, // and to the left
      {400, 200, 2, 1, 0, 0, 200, 200, 10.0, 0, -1e6}, // far below
  };
  compare(cases);
  windows.use(200, 200);
  glDrawBuffer(GL_BACK);
  glClearColor(1, 1, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glClearColor(0, 0, 0, 0);
  setTileViewport(0, 0, 200, 200);
  drawPicture(TileView{2, 1, 0, 0, 200, 200, 1.0, 0, 0}, DisplaySettings{},
              TileImage{nullptr, 0, 0});
  EXPECT_EQ(nonBlack(readBack(200, 200)), 0) << "no image: the window is cleared to black";

  // Pans that no command sequence reaches in practice, or a step that was no number: nothing
  // to show, and nothing undefined on the way.
  Image image = coordinateImage(400, 200);
  for (double pan : {1e30, -1e30, std::nan("")}) {
    drawPicture(TileView{2, 1, 0, 0, 200, 200, 1.0, pan, pan}, DisplaySettings{},
                TileImage{image.pixels.data(), 400, 200});
    EXPECT_EQ(nonBlack(readBack(200, 200)), 0) << "pan " << pan;
  }
}

// The part drawn is the tile's own: the 2x1 wall's worked case shows image columns 0-199 on
// tile (0,0) and 200-399 on tile (1,0), one to one.
TEST_F(DrawCompare, TileShowsItsColumnsOneToOne) {
  Image image = coordinateImage(400, 200);
  for (int column = 0; column < 2; ++column) {
    Case c{400, 200, 2, 1, column, 0, 200, 200, 1.0, 0, 0};
    auto shown = render(c, image, Way::window);
    int wrong = 0;
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 200; ++x)
        for (int k = 0; k < 3; ++k)
          wrong += shown[(size_t(y) * 200 + x) * 4 + k] !=
                   image.pixels[(size_t(y) * 400 + column * 200 + x) * 4 + k];
    EXPECT_EQ(wrong, 0) << "tile column " << column;
  }
}

// Bezels and the keep fit, which only the window-sized drawing knows: every window pixel against
// the layout worked out here from the rules alone. The wall spans the windows and the bezels
// between them; tile (column, row) shows the window-sized part of it that starts at
// column·(W + bezel width), row·(H + bezel height) (half a pixel further right or up in a window
// of odd size). At zoom 1 the picture covers the whole wall (stretch) or the largest centred area
// of its own proportions (keep); the pan moves its lower-left corner, rounded to a whole window
// pixel, and the zoom grows it from there; window pixel c shows picture pixel
// floor((c + 0.5 - corner) / scale), with the scale a float.
struct SettingsCase {
  Case view;
  int bezel_w, bezel_h;
  bool keep;
};

// One axis of the reference layout: the picture's corner on the window and its scale.
Layout referenceAxis(int index, int window, int bezel, double scale, double band, double pan) {
  double wall_corner = -static_cast<double>(index) * (window + bezel) + (window % 2 ? 0.5 : 0.0);
  float corner = static_cast<float>(wall_corner) + static_cast<float>(pan + band);
  return {std::lround(corner), scale};
}

std::vector<unsigned char> referencePicture(const SettingsCase &s, const Layout &lx,
                                            const Layout &ly) {
  const Case &c = s.view;
  std::vector<unsigned char> pixels(size_t(c.window_w) * c.window_h * 4, 0);
  for (int r = 0; r < c.window_h; ++r) {
    double v = (r + 0.5 - ly.origin) / ly.zoom;
    if (!(v >= 0 && v < c.image_h))
      continue;
    for (int col = 0; col < c.window_w; ++col) {
      double u = (col + 0.5 - lx.origin) / lx.zoom;
      if (!(u >= 0 && u < c.image_w))
        continue;
      int x = static_cast<int>(u), y = static_cast<int>(v);
      unsigned char *p = &pixels[(size_t(r) * c.window_w + col) * 4];
      p[0] = static_cast<unsigned char>(x & 255);
      p[1] = static_cast<unsigned char>(y & 255);
      p[2] = static_cast<unsigned char>(128 | ((x >> 8) & 15) | (((y >> 8) & 7) << 4));
      p[3] = 255;
    }
  }
  return pixels;
}

TEST_F(DrawCompare, BezelsAndKeepFollowTheLayoutRules) {
  std::vector<SettingsCase> cases;
  const double views[][3] = {{1.0, 0, 0}, {2.5, 0, 0}, {1.75, 35, -20}, {3.0, -60, 45}};
  const int bezels[][2] = {{0, 0}, {20, 10}, {7, 31}};
  for (auto &v : views)
    for (auto &bezel : bezels)
      for (bool keep : {false, true}) {
        if (!keep && bezel[0] == 0 && bezel[1] == 0)
          continue; // the plain wall: the whole draw's comparison above
        for (int column = 0; column < 2; ++column)
          for (int row = 0; row < 2; ++row) {
            // A wide picture (bands above and below when kept) and a tall one (bands beside).
            cases.push_back({{300, 170, 2, 2, column, row, 200, 200, v[0], v[1], v[2]},
                             bezel[0],
                             bezel[1],
                             keep});
            cases.push_back({{97, 301, 2, 2, column, row, 200, 200, v[0], v[1], v[2]},
                             bezel[0],
                             bezel[1],
                             keep});
          }
        // Odd window sizes on a 3 x 2 wall.
        cases.push_back(
            {{613, 389, 3, 2, 1, 1, 201, 199, v[0], v[1], v[2]}, bezel[0], bezel[1], keep});
        cases.push_back(
            {{160, 120, 3, 2, 2, 0, 57, 211, v[0], v[1], v[2]}, bezel[0], bezel[1], keep});
      }
  int failing = 0;
  for (const SettingsCase &s : cases) {
    const Case &c = s.view;
    Image image = coordinateImage(c.image_w, c.image_h);
    windows.use(c.window_w, c.window_h);
    glDrawBuffer(GL_BACK);
    setTileViewport(c.column, c.row, c.window_w, c.window_h);
    DisplaySettings settings;
    settings.bezel_width = s.bezel_w;
    settings.bezel_height = s.bezel_h;
    settings.keep = s.keep;
    drawPicture(TileView{c.grid_w, c.grid_h, c.column, c.row, c.window_w, c.window_h, c.zoom,
                         c.pan_x, c.pan_y},
                settings, TileImage{image.pixels.data(), image.width, image.height});
    auto shown = readBack(c.window_w, c.window_h);

    const double wall_w = c.grid_w * double(c.window_w) + (c.grid_w - 1) * double(s.bezel_w);
    const double wall_h = c.grid_h * double(c.window_h) + (c.grid_h - 1) * double(s.bezel_h);
    double scale_x = static_cast<float>(wall_w * c.zoom / c.image_w);
    double scale_y = static_cast<float>(wall_h * c.zoom / c.image_h);
    double band_x = 0, band_y = 0;
    if (s.keep) {
      if (wall_w * c.image_h <= wall_h * c.image_w) { // as wide as the wall
        scale_y = scale_x;
        band_y = (wall_h - wall_w * c.image_h / c.image_w) / 2;
      } else {
        scale_x = scale_y;
        band_x = (wall_w - wall_h * c.image_w / c.image_h) / 2;
      }
    }
    Layout lx = referenceAxis(c.column, c.window_w, s.bezel_w, scale_x, band_x, c.pan_x);
    Layout ly = referenceAxis(c.row, c.window_h, s.bezel_h, scale_y, band_y, c.pan_y);
    Outcome out = differences(referencePicture(s, lx, ly), shown, c.window_w, lx, ly);
    if (out.differing > out.ties && failing++ < 10)
      ADD_FAILURE() << describe(c) << ", bezels " << s.bezel_w << "x" << s.bezel_h
                    << (s.keep ? ", keep" : ", stretch") << ": " << out.differing - out.ties
                    << " pixels differ off ties, " << out.first;
  }
  EXPECT_EQ(failing, 0) << "of " << cases.size() << " views";
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// An image longer than one pixel transfer may carry (Mesa: 16384 pixels of a row), which the
// whole draw cannot show at all: every window column shows the source column that exact
// arithmetic gives it (a pixel's width off only on ties).
TEST_F(DrawCompare, ImageWiderThanOneTransferIsShown) {
  const int width = 40000, height = 2;
  Image image{width, height, std::vector<unsigned char>(size_t(width) * height * 4)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned char *p = &image.pixels[(size_t(y) * width + x) * 4];
      p[0] = static_cast<unsigned char>(x & 255);
      p[1] = static_cast<unsigned char>(x >> 8);
      p[2] = static_cast<unsigned char>(128 | y);
      p[3] = 255;
    }
  Case c{width, height, 1, 1, 0, 0, 200, 200, 1.0, 0, 0};
  auto shown = render(c, image, Way::window);
  const double zoom = static_cast<GLfloat>(200.0 / width);
  int wrong = 0, ties = 0;
  for (int x = 0; x < 200; ++x) {
    const unsigned char *p = &shown[size_t(100) * 200 * 4 + x * 4];
    int column = p[0] | (p[1] << 8);
    double t = (x + 0.5) / zoom;
    if (column == static_cast<int>(std::floor(t)))
      continue;
    if (std::fabs(t - std::round(t)) * zoom <= TIE && std::abs(column - std::floor(t)) <= 1)
      ++ties;
    else if (wrong++ < 5)
      ADD_FAILURE() << "window column " << x << " shows source column " << column << ", not "
                    << std::floor(t);
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(ties, 2);
}
} // namespace
