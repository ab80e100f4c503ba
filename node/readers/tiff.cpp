// TIFF reader: the full-resolution picture read whole, from strips or tiles (tiff_file.h), into
// the Texture, whose rows run the other way up. A tiled picture with reduced levels (a pyramid)
// is read whole here too when it fits; the tiles show such pictures piece by piece instead.
#include "../log.h"
#include "texture.h"
#include "tiff_file.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Rows in the file run top first and rows in the texture bottom first, so file row y is written to
// texture row height - 1 - y; with a height of 100, row 0 goes to row 99. On the first failing
// piece it returns false with TiffFile's reason and leaves the texture partly written.
bool readWhole(TiffFile &file, const TiffLevel &level, Texture &texture, std::string &reason) {
  const size_t width = static_cast<size_t>(level.width);
  const int64_t height = level.height;
  // Points at the start of a texture row, counted in 32-bit RGBA words, one word a pixel.
  auto textureRow = [&](int64_t y) {
    return reinterpret_cast<uint32_t *>(texture.pixels) +
           static_cast<size_t>(height - 1 - y) * width;
  };
  // Strip levels are decoded a row at a time, top to bottom, which is the order decodeRow needs.
  if (!level.tiled) {
    for (int64_t y = 0; y < height; ++y) {
      if (!file.decodeRow(level, y, textureRow(y), reason))
        return false;
    }
    return true;
  }
  // One scratch tile is reused for every tile, because edge tiles are decoded at full size and
  // then clipped.
  std::vector<uint32_t> tile(static_cast<size_t>(level.tile_width) *
                             static_cast<size_t>(level.tile_height));
  for (int64_t row = 0; row < level.tilesDown(); ++row) {
    for (int64_t column = 0; column < level.tilesAcross(); ++column) {
      if (!file.decode(level, column, row, tile.data(), reason))
        return false;
      const int64_t x0 = column * level.tile_width, y0 = row * level.tile_height;
      // Edge tiles are clipped to the picture. With a width of 1000 and 256-pixel tiles, column 3
      // starts at x0 = 768 and copies min(256, 232) = 232 pixels a row.
      const size_t across =
          static_cast<size_t>(std::min<int64_t>(level.tile_width, level.width - x0));
      const int64_t down = std::min<int64_t>(level.tile_height, height - y0);
      // The source stride is tile_width, because decode writes whole tile rows.
      for (int64_t y = 0; y < down; ++y)
        std::memcpy(textureRow(y0 + y) + x0,
                    tile.data() + static_cast<size_t>(y) * static_cast<size_t>(level.tile_width),
                    across * 4);
    }
  }
  return true;
}
} // namespace

ReadOutcome read_tif(const char *path) {
  TiffFile file;
  std::string reason;
  if (!file.open(path, reason)) {
    logInfo("read_tif: tiff \"%s\" cannot be loaded: %s\n", path, reason.c_str());
    return readRefused();
  }
  // After a successful open the first level is the full-resolution picture; reduced levels are not
  // read here.
  const TiffLevel &level = file.levels().front();
  logInfo("read_tif: tiff \"%s\" is %lldx%lld with %d samples a pixel, compression %d, %s, %zu "
          "level%s\n",
          path, static_cast<long long>(level.width), static_cast<long long>(level.height),
          level.samples, level.compression, level.tiled ? "tiled" : "in strips",
          file.levels().size(), file.levels().size() == 1 ? "" : "s");
  // The size check comes before the casts to int below, keeping both sides within int32 range.
  if (!textureSizeOk("read_tif", level.width, level.height)) {
    logInfo("read_tif: tiff \"%s\" cannot be loaded\n", path);
    return readRefused();
  }
  Texture *texture = newTexture(static_cast<int>(level.width), static_cast<int>(level.height));
  if (!texture) {
    logInfo("read_tif: tiff \"%s\" cannot be loaded: no memory for the picture\n", path);
    return readRefused();
  }
  // On a decode failure the half-filled texture is freed here, so no partial picture leaves this
  // function.
  if (!readWhole(file, level, *texture, reason)) {
    freeTexture(texture);
    logInfo("read_tif: tiff \"%s\" cannot be loaded: %s\n", path, reason.c_str());
    return readRefused();
  }
  // Only the orientation tag is passed on; the pixels stay in their stored arrangement.
  texture->orientation = level.orientation;
  logInfo("read_tif: Read image OK.\n");
  return readPicture(texture);
}
