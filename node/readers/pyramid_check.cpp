/*
 * Works on tiled TIFF pyramids through TiffFile. isTiffPyramid tells a pyramid from any other file
 * without logging. checkPyramid opens the file and prints each level's size, tile size, tile grid
 * and compression, then decodes every tile of every level. An open failure and tile failures end
 * the same way, with a log line, "refused" and status 2. Each failure is counted, but only the
 * first LOGGED_TILES are logged one by one.
 */
#include "../log.h"
#include "pyramid_tools.h"
#include "tiff_file.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {
constexpr int LOGGED_TILES = 20; // failing tiles logged one by one; the rest are counted
}

bool isTiffPyramid(const char *path) {
  TiffFile file;
  std::string reason;
  // A file that opens counts as a pyramid only with more than one level, so a single-level TIFF
  // gives false.
  if (file.open(path, reason))
    return file.levels().size() > 1;
  // A file refused for its levels is a pyramid too: the check says why.
  return reason.find("level") != std::string::npos &&
         reason.find("full picture") == std::string::npos;
}

int checkPyramid(const char *path) {
  TiffFile file;
  std::string reason;
  if (!file.open(path, reason)) {
    logInfo("read_tif: tiff \"%s\" cannot be loaded: %s\n", path, reason.c_str());
    std::printf("%s: refused\n", path);
    return 2;
  }
  const std::vector<TiffLevel> &levels = file.levels();
  // The first level gives the size printed for the whole pyramid.
  std::printf("%s: %lldx%lld pyramid of %zu levels\n", path,
              static_cast<long long>(levels[0].width), static_cast<long long>(levels[0].height),
              levels.size());
  long long bad = 0, total = 0;
  for (size_t index = 0; index < levels.size(); ++index) {
    const TiffLevel &level = levels[index];
    std::printf("  level %zu: %lldx%lld, tiles %dx%d, %lld x %lld tiles, compression %d\n", index,
                static_cast<long long>(level.width), static_cast<long long>(level.height),
                level.tile_width, level.tile_height, static_cast<long long>(level.tilesAcross()),
                static_cast<long long>(level.tilesDown()), level.compression);
    // Flushing shows the level's line before its decoding begins.
    std::fflush(stdout);
    // One buffer of tile_width × tile_height 32-bit pixels per level is reused for each tile;
    // 256×256 tiles take 65,536 entries.
    std::vector<uint32_t> tile(static_cast<size_t>(level.tile_width) *
                               static_cast<size_t>(level.tile_height));
    for (int64_t row = 0; row < level.tilesDown(); ++row) {
      for (int64_t column = 0; column < level.tilesAcross(); ++column) {
        ++total;
        if (file.decode(level, column, row, tile.data(), reason))
          continue;
        // With LOGGED_TILES at 20, 50 failing tiles log 20 lines, and the total of 50 appears once
        // in the summary.
        if (++bad <= LOGGED_TILES)
          logInfo("read_tif: level %zu: %s\n", index, reason.c_str());
      }
    }
  }
  if (bad > 0) {
    logInfo("read_tif: tiff \"%s\" cannot be loaded: %lld of its %lld tiles do not decode\n", path,
            bad, total);
    std::printf("%s: refused\n", path);
    return 2;
  }
  std::printf("%s: every one of %lld tiles decodes\n", path, total);
  return 0;
}
