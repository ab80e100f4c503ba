// The wall mapping's worked cases (bezels, fit, zoom and pan, turned pictures) and the settings'
// value texts. The pictures these give on real tile windows are checked by wall_geometry.
#include "../../node/wall_mapping.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// Which stored pixel (x, y from the bottom) a window pixel shows; (-1, -1) for black.
struct Shown {
  int x, y;
  bool operator==(const Shown &) const = default;
};

Shown at(const TileView &view, const DisplaySettings &settings, const PictureSize &picture, int c,
         int r) {
  TileLookup lookup;
  mapTile(view, settings, picture, lookup);
  if (lookup.columns[c] < 0 || lookup.rows[r] < 0)
    return {-1, -1};
  int64_t offset = lookup.columns[c] + lookup.rows[r];
  return {static_cast<int>(offset % picture.width), static_cast<int>(offset / picture.width)};
}

std::ostream &operator<<(std::ostream &out, const Shown &s) {
  return out << "(" << s.x << "," << s.y << ")";
}

DisplaySettings bezels(int w, int h, bool keep = false) { return {w, h, keep, false}; }

struct Case {
  const char *what;
  TileView view;
  DisplaySettings settings;
  PictureSize picture;
  int c, r; // window pixel
  Shown expected;
};

TEST(WallMapping, WorkedCases) {
  const DisplaySettings plain, keep{0, 0, true, false};
  const Case cases[] = {
      // Bezels: the wall is 2·200 + 100 wide, a 500-pixel picture maps one to one, and the
      // hundred columns behind the bezel are seen by no window.
      {"bezel, left tile's last column",
       {2, 1, 0, 0, 200, 200, 1, 0, 0},
       bezels(100, 0),
       {500, 200, 1},
       199,
       0,
       {199, 0}},
      {"bezel, right tile's first column",
       {2, 1, 1, 0, 200, 200, 1, 0, 0},
       bezels(100, 0),
       {500, 200, 1},
       0,
       0,
       {300, 0}},
      {"bezel, upper tile's first row",
       {2, 2, 1, 1, 200, 200, 1, 0, 0},
       bezels(40, 60),
       {440, 460, 1},
       0,
       0,
       {240, 260}},
      {"bezel, pan in wall pixels",
       {2, 1, 1, 0, 200, 200, 1, 7, 0},
       bezels(100, 0),
       {500, 200, 1},
       0,
       0,
       {293, 0}},
      // Keep: a 4:3 picture on a square wall gets black bands of 50 above and below.
      {"keep, band below", {2, 2, 0, 0, 200, 200, 1, 0, 0}, keep, {400, 300, 1}, 10, 49, {-1, -1}},
      {"keep, first row", {2, 2, 0, 0, 200, 200, 1, 0, 0}, keep, {400, 300, 1}, 10, 50, {10, 0}},
      {"keep, last row", {2, 2, 1, 1, 200, 200, 1, 0, 0}, keep, {400, 300, 1}, 5, 149, {205, 299}},
      {"keep, band above", {2, 2, 1, 1, 200, 200, 1, 0, 0}, keep, {400, 300, 1}, 5, 150, {-1, -1}},
      {"keep, tall picture, band left",
       {2, 2, 0, 0, 200, 200, 1, 0, 0},
       keep,
       {300, 400, 1},
       49,
       0,
       {-1, -1}},
      {"keep, tall picture, first column",
       {2, 2, 0, 0, 200, 200, 1, 0, 0},
       keep,
       {300, 400, 1},
       50,
       0,
       {0, 0}},
      {"keep, scaled down", {2, 2, 0, 0, 200, 200, 1, 0, 0}, keep, {800, 600, 1}, 11, 51, {23, 3}},
      // Both: the wall is 440 x 440, a 440 x 330 picture maps one to one with bands of 55.
      {"keep and bezels, first row",
       {2, 2, 0, 0, 200, 200, 1, 0, 0},
       bezels(40, 40, true),
       {440, 330, 1},
       0,
       55,
       {0, 0}},
      {"keep and bezels, upper tile",
       {2, 2, 1, 1, 200, 200, 1, 0, 0},
       bezels(40, 40, true),
       {440, 330, 1},
       0,
       0,
       {240, 185}},
      // Zoom grows the fitted picture from its lower-left corner, the pan moves that corner.
      {"keep, zoom 2, pan",
       {2, 2, 0, 0, 200, 200, 2, 10, -20},
       keep,
       {400, 300, 1},
       13,
       31,
       {1, 0}},
      {"keep, zoom 2, pan, left of the picture",
       {2, 2, 0, 0, 200, 200, 2, 10, -20},
       keep,
       {400, 300, 1},
       9,
       31,
       {-1, -1}},
      // The plain wall, for comparison.
      {"plain, zoom 2", {2, 1, 0, 0, 200, 200, 2, 0, 0}, plain, {400, 200, 1}, 199, 199, {99, 99}},
      {"plain, orientation tag ignored",
       {1, 1, 0, 0, 30, 20, 1, 0, 0},
       plain,
       {30, 20, 6},
       0,
       0,
       {0, 0}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(at(c.view, c.settings, c.picture, c.c, c.r), c.expected) << c.what;
}

// A quarter turn swaps the shown picture's width and height: a 20 x 30 picture tagged 6 (turn
// right) fills a 30 x 20 window one to one, its bottom-left corner shown at the top left.
TEST(WallMapping, TurnedPictureSwapsItsSides) {
  DisplaySettings orient{0, 0, false, true};
  TileView window{1, 1, 0, 0, 30, 20, 1, 0, 0};
  EXPECT_EQ(at(window, orient, {20, 30, 6}, 0, 19), (Shown{0, 0}));
  EXPECT_EQ(at(window, orient, {20, 30, 6}, 29, 19), (Shown{0, 29}));
  EXPECT_EQ(at(window, orient, {20, 30, 6}, 0, 0), (Shown{19, 0}));
  EXPECT_EQ(at(window, orient, {20, 30, 8}, 0, 19), (Shown{19, 29}));
  for (int tag : {0, 9, -3}) // no valid tag: as stored
    EXPECT_EQ(at(window, orient, {30, 20, tag}, 3, 4), (Shown{3, 4})) << tag;
}

// Pans far beyond any window and pictures bigger than a transfer: no lookup outside the picture.
TEST(WallMapping, FarPansShowNothing) {
  for (double pan : {1e12, -1e12, 1e300})
    for (bool keep : {false, true}) {
      TileLookup lookup;
      mapTile({2, 2, 1, 1, 200, 200, 10, pan, -pan}, {30, 30, keep, false}, {40000, 3, 1}, lookup);
      EXPECT_EQ(lookup.first_column, lookup.end_column) << pan;
    }
}

TEST(DisplaySettingsTexts, ValuesAndBadValues) {
  struct Bezel {
    const char *text;
    bool ok;
    int w, h;
  };
  const Bezel bezels[] = {
      {"0 0", true, 0, 0},
      {" 12 7 ", true, 12, 7},
      {"3\t4\n", true, 3, 4},
      {"10000 10000", true, 10000, 10000},
      {"", false, 0, 0},
      {"12", false, 0, 0},
      {"12 x 7", false, 0, 0},
      {"-1 5", false, 0, 0},
      {"10001 0", false, 0, 0},
      {"1 2 3", false, 0, 0},
      {"1.5 2", false, 0, 0},
      {"12x7", false, 0, 0},
      {"99999999999999999999 1", false, 0, 0},
  };
  for (const Bezel &b : bezels) {
    int w = -1, h = -1;
    EXPECT_EQ(parseBezel(b.text, w, h), b.ok) << '"' << b.text << '"';
    if (b.ok)
      EXPECT_TRUE(w == b.w && h == b.h) << b.text;
    else
      EXPECT_TRUE(w == -1 && h == -1) << "a bad value changes nothing: " << b.text;
  }
  struct Word {
    const char *text;
    bool ok, value;
  };
  for (const Word &f :
       {Word{"stretch", true, false}, Word{" keep\n", true, true}, Word{"Keep", false, false},
        Word{"keepx", false, false}, Word{"", false, false}}) {
    bool keep = !f.value;
    EXPECT_EQ(parseFit(f.text, keep), f.ok) << f.text;
    EXPECT_EQ(keep, f.ok ? f.value : !f.value) << f.text;
  }
  for (const Word &o : {Word{"0", true, false}, Word{" 1 ", true, true}, Word{"2", false, false},
                        Word{"10", false, false}, Word{"yes", false, false}}) {
    bool orient = !o.value;
    EXPECT_EQ(parseOrient(o.text, orient), o.ok) << o.text;
    EXPECT_EQ(orient, o.ok ? o.value : !o.value) << o.text;
  }
  int w, h;
  bool keep, orient;
  ASSERT_TRUE(parseBezel(bezelText(25, 9).c_str(), w, h) && parseFit(fitText(true), keep) &&
              parseOrient(orientText(true), orient));
  EXPECT_TRUE(w == 25 && h == 9 && keep && orient) << "written texts read back";
}
} // namespace
