// TIFF files through libtiff: the levels of a picture and their tiles (or strips) decoded to
// RGBA. The whole-picture reader (read_tif), the tiled pictures the tiles read piece by piece
// and the checker share these.
//
// A TIFF holds the full-resolution picture in its first page. Reduced-resolution levels follow
// either as later pages marked as reduced images, or as the first page's SubIFDs. Every level
// is 8-bit grey, RGB or RGBA, stored contiguously, uncompressed or compressed with JPEG,
// deflate or LZW; anything else is refused with a reason. libtiff's own messages never reach
// standard error: they are kept with the file and added to the reason of a failing call.
#pragma once

#include <cstdint>
#include <string>
#include <tiffio.h>
#include <vector>

constexpr int TIFF_MAX_LEVELS = 64;
constexpr int TIFF_MAX_TILE_SIDE = 4096;

struct TiffLevel {
  uint64_t directory = 0; // the level's directory offset in the file
  int64_t width = 0;      // pixels
  int64_t height = 0;
  bool tiled = false;
  int tile_width = 0; // tiled levels: the tile size; strips: the width and the rows a strip
  int tile_height = 0;
  int samples = 0; // 1 grey, 3 RGB, 4 RGBA
  int compression = 0;
  int orientation = 1; // the TIFF orientation tag (the same values as EXIF's), 1 when absent

  int64_t tilesAcross() const { return (width + tile_width - 1) / tile_width; }
  int64_t tilesDown() const { return (height + tile_height - 1) / tile_height; }
};

class TiffFile {
public:
  TiffFile() = default;
  TiffFile(const TiffFile &) = delete;
  TiffFile &operator=(const TiffFile &) = delete;
  ~TiffFile();

  // Opens the file and reads its structure: the levels, largest first, each checked against
  // the limits (a tiled level's tiles at most 4096 pixels a side and multiples of 16, at most
  // 64 levels, each level no larger than the one before, every tile's bytes inside the file).
  // False with `reason` when the file cannot be opened or is refused.
  bool open(const char *path, std::string &reason);

  const std::vector<TiffLevel> &levels() const { return levels_; }

  // Decodes tile `column`, `row` of a tiled level into `out`: tile_height rows of tile_width RGBA
  // pixels, top row first (the parts of edge tiles outside the picture hold whatever the file holds
  // there). False with `reason` when the piece cannot be read or decodes to the wrong size.
  bool decode(const TiffLevel &level, int64_t column, int64_t row, uint32_t *out,
              std::string &reason);

  // Decodes row `y` (0 = top) of a level stored in strips into `out` (width RGBA pixels). Rows
  // are read in order, from the top.
  bool decodeRow(const TiffLevel &level, int64_t y, uint32_t *out, std::string &reason);

  // libtiff's messages since the last call, as one line each.
  std::string takeMessages();

private:
  bool select(const TiffLevel &level, std::string &reason);
  bool describe(int index, TiffLevel &level, std::string &reason);
  bool checkPieces(int index, const TiffLevel &level, std::string &reason);

  TIFF *tiff_ = nullptr;
  uint64_t file_size_ = 0;
  uint64_t current_ = UINT64_MAX; // the directory libtiff has read
  std::vector<TiffLevel> levels_;
  std::vector<unsigned char> buffer_; // one piece as decoded
  std::string messages_;

  friend int tiffMessage(TIFF *, void *, const char *, const char *, va_list);
};
