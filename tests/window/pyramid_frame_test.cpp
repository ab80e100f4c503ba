// The window's pixels of a pyramid, built from a tile cache filled by hand (no file, no MPI,
// no window): the same mapping as a whole picture over the full-resolution picture, read at the
// level the zoom needs, coarser levels where tiles are missing, and the cache's own rules.
#include "pyramid_draw.h"
#include "tile_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {
constexpr int TILE = 16;

// Every pixel of every level tells its level and place.
uint32_t levelPixel(uint32_t level, int64_t x, int64_t y) {
  return static_cast<uint32_t>((x * 7 + level * 40) % 256) |
         static_cast<uint32_t>((y * 11) % 256) << 8 | level << 16 | 0xff000000u;
}

struct Fixture {
  std::vector<unsigned char> memory = std::vector<unsigned char>(8u << 20);
  TileCache cache;
  PyramidPicture picture;

  Fixture(int64_t width, int64_t height, int count, int orientation = 1) {
    cache.attach(memory.data(), memory.size(), true);
    for (int i = 0; i < count; ++i) {
      TiffLevel level;
      level.width = width;
      level.height = height;
      level.tiled = true;
      level.tile_width = level.tile_height = TILE;
      level.samples = 3;
      picture.levels.push_back(level);
      width = std::max<int64_t>(1, width / 2);
      height = std::max<int64_t>(1, height / 2);
    }
    picture.orientation = orientation;
    picture.generation = 7;
    picture.layout = cache.layoutFor(TILE * TILE * 4);
  }

  void put(uint32_t level, uint32_t column, uint32_t row, bool good = true) {
    uint32_t *pixels = nullptr;
    ASSERT_EQ(cache.claim(picture.layout, {picture.generation, level, column, row}, pixels),
              TileCache::Claim::mine);
    for (int j = 0; j < TILE; ++j)
      for (int i = 0; i < TILE; ++i)
        pixels[j * TILE + i] = levelPixel(level, column * TILE + i, row * TILE + j);
    cache.publish(picture.layout, {picture.generation, level, column, row}, good);
  }

  void putLevel(uint32_t level) {
    const TiffLevel &at = picture.levels[level];
    for (uint32_t row = 0; row < at.tilesDown(); ++row)
      for (uint32_t column = 0; column < at.tilesAcross(); ++column)
        put(level, column, row);
  }

  // What the window shows when every full-resolution pixel is read from `level`.
  std::vector<uint32_t> expected(const TileView &view, const DisplaySettings &settings,
                                 uint32_t level) {
    const TiffLevel &full = picture.levels[0], &at = picture.levels[level];
    TileLookup lookup;
    mapTile(view, settings,
            PictureSize{static_cast<int>(full.width), static_cast<int>(full.height),
                        picture.orientation},
            lookup);
    std::vector<uint32_t> frame(static_cast<size_t>(view.width) * view.height, 0u);
    for (int r = 0; r < view.height; ++r)
      for (int c = 0; c < view.width; ++c) {
        if (lookup.rows[r] < 0 || lookup.columns[c] < 0)
          continue;
        int64_t offset = lookup.rows[r] + lookup.columns[c];
        int64_t x = offset % full.width, y = full.height - 1 - offset / full.width;
        frame[static_cast<size_t>(r) * view.width + c] =
            levelPixel(level, x * at.width / full.width, y * at.height / full.height);
      }
    return frame;
  }
};

TileView wallView(int column, int row, double zoom, double pan_x, double pan_y) {
  return TileView{2, 2, column, row, 40, 30, zoom, pan_x, pan_y};
}

size_t differing(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b) {
  size_t count = a.size() == b.size() ? 0 : SIZE_MAX;
  for (size_t i = 0; count != SIZE_MAX && i < a.size(); ++i)
    count += a[i] != b[i];
  return count;
}
} // namespace

TEST(PyramidFrame, FollowsTheMappingAtTheChosenLevel) {
  struct Case {
    const char *name;
    TileView view;
    DisplaySettings settings;
    int orientation;
    uint32_t level; // the coarsest with a pixel per window pixel (wall 80 x 60 at zoom 1)
  };
  DisplaySettings plain, keep, turned, bezels;
  keep.keep = true;
  turned.orient = true;
  bezels.bezel_width = 7;
  bezels.bezel_height = 3;
  const Case cases[] = {
      {"zoom 1", wallView(1, 0, 1, 0, 0), plain, 1, 2},
      {"zoomed and panned to full detail", wallView(0, 1, 4, -37, -21), plain, 1, 0},
      {"between levels", wallView(1, 1, 2.6, -15, 4), plain, 1, 0},
      {"keep with bezels", wallView(0, 0, 1.5, 3, 2), keep, 1, 1},
      {"bezels", wallView(1, 0, 2, -11, 0), bezels, 1, 0},
      {"turned a quarter", wallView(1, 1, 2, -9, -5), turned, 6, 0},
      {"turned and mirrored", wallView(0, 1, 1, 0, 0), turned, 7, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(331, 250, 4, c.orientation);
    for (uint32_t level = 0; level < 4; ++level)
      f.putLevel(level);
    double sx = 0, sy = 0;
    pictureScale(c.view, c.settings, f.picture, sx, sy);
    EXPECT_EQ(chooseLevel(f.picture, sx, sy), static_cast<int>(c.level));
    std::vector<uint32_t> frame;
    std::vector<WantedTile> wanted;
    EXPECT_TRUE(buildPyramidFrame(c.view, c.settings, f.picture, f.cache, frame, wanted));
    EXPECT_TRUE(wanted.empty());
    EXPECT_EQ(differing(frame, f.expected(c.view, c.settings, c.level)), 0u);
  }
}

TEST(PyramidFrame, CoarserLevelWhileTilesAreMissingThenTheTilesNearestTheCentre) {
  Fixture f(331, 250, 4);
  f.putLevel(3);
  const TileView view = wallView(0, 0, 4, -50, -40);
  std::vector<uint32_t> frame;
  std::vector<WantedTile> wanted;
  EXPECT_FALSE(buildPyramidFrame(view, DisplaySettings{}, f.picture, f.cache, frame, wanted));
  EXPECT_EQ(differing(frame, f.expected(view, DisplaySettings{}, 3)), 0u);
  ASSERT_FALSE(wanted.empty());
  for (const WantedTile &tile : wanted)
    EXPECT_EQ(tile.level, 0u);
  // The window's centre shows full-resolution pixel (72, 192) or so: a tile at its corner.
  EXPECT_EQ(wanted.front().column, 4u);
  EXPECT_TRUE(wanted.front().row == 11 || wanted.front().row == 12) << wanted.front().row;
  for (const WantedTile &tile : wanted)
    f.put(tile.level, tile.column, tile.row);
  std::vector<WantedTile> none;
  EXPECT_TRUE(buildPyramidFrame(view, DisplaySettings{}, f.picture, f.cache, frame, none));
  EXPECT_EQ(differing(frame, f.expected(view, DisplaySettings{}, 0)), 0u);
}

TEST(PyramidFrame, NothingCachedAsksForTheCoarsestFirstAndABadTileIsBlack) {
  Fixture f(331, 250, 4);
  const TileView view = wallView(0, 0, 1, 0, 0); // level 2: 82 x 62 pixels, 6 x 4 tiles
  std::vector<uint32_t> frame;
  std::vector<WantedTile> wanted;
  EXPECT_FALSE(buildPyramidFrame(view, DisplaySettings{}, f.picture, f.cache, frame, wanted));
  EXPECT_EQ(differing(frame, std::vector<uint32_t>(frame.size(), 0u)), 0u);
  ASSERT_GE(wanted.size(), 2u);
  EXPECT_EQ(wanted.front().level, 3u);
  EXPECT_EQ(wanted.back().level, 2u);

  f.putLevel(3);
  for (uint32_t row = 0; row < 4; ++row)
    for (uint32_t column = 0; column < 6; ++column)
      f.put(2, column, row, !(column == 0 && row == 3)); // the bottom-left tile does not decode
  std::vector<WantedTile> none;
  EXPECT_TRUE(buildPyramidFrame(view, DisplaySettings{}, f.picture, f.cache, frame, none));
  EXPECT_TRUE(none.empty()); // a bad tile is not asked for again
  const std::vector<uint32_t> expected = f.expected(view, DisplaySettings{}, 2);
  size_t black = 0;
  for (size_t i = 0; i < frame.size(); ++i) {
    if (frame[i] != expected[i]) {
      EXPECT_EQ(frame[i], 0u);
      ++black;
    }
  }
  EXPECT_GT(black, 0u);
  EXPECT_LT(black, frame.size() / 4);
}

TEST(TileCache, LeastRecentlyDrawnGoesFirstAndEarlierLoadsCountAsFree) {
  std::vector<unsigned char> memory(6u << 20);
  TileCache cache;
  ASSERT_TRUE(cache.attach(memory.data(), memory.size(), true));
  // Slots of 1 MiB: fewer than a set, so every key shares one set of three.
  TileCache::Layout layout = cache.layoutFor(1u << 20);
  ASSERT_EQ(layout.slots, 3u);
  uint32_t *pixels = nullptr;
  for (uint32_t column = 0; column < 3; ++column) {
    ASSERT_EQ(cache.claim(layout, {1, 0, column, 0}, pixels), TileCache::Claim::mine);
    cache.publish(layout, {1, 0, column, 0}, true);
  }
  bool bad = false;
  ASSERT_NE(cache.find(layout, {1, 0, 0, 0}, bad), nullptr); // 0 drawn: 1 is now the oldest
  ASSERT_EQ(cache.claim(layout, {1, 0, 3, 0}, pixels), TileCache::Claim::mine);
  EXPECT_EQ(cache.find(layout, {1, 0, 1, 0}, bad), nullptr);
  EXPECT_NE(cache.find(layout, {1, 0, 0, 0}, bad), nullptr);
  // Being decoded: another reader waits; with every entry busy there is no room.
  EXPECT_EQ(cache.claim(layout, {1, 0, 3, 0}, pixels), TileCache::Claim::busy);
  // A new load's tiles take the old load's entries first, whatever was drawn last.
  cache.publish(layout, {1, 0, 3, 0}, true);
  for (uint32_t column = 0; column < 3; ++column)
    EXPECT_EQ(cache.claim(layout, {2, 0, column, 0}, pixels), TileCache::Claim::mine);
  EXPECT_EQ(cache.claim(layout, {2, 0, 9, 0}, pixels), TileCache::Claim::none);
}
