/*
 * Wraps one libtiff handle for reading a picture's levels. open reads and checks every level's
 * directory into levels_, and then decode (tiled levels) and decodeRow (strip levels) read one
 * piece of a chosen level into RGBA words. Both go through select, which switches libtiff's
 * current directory only when the level differs from the one recorded in current_. libtiff's
 * messages for this handle collect in messages_ through tiffMessage and are drained into the
 * reason of whichever call fails. One buffer_ holds the raw samples of the piece being decoded,
 * and expand turns them into RGBA.
 */
#include "tiff_file.h"

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

// expand builds each pixel as a 32-bit word with red in the low byte, so its bytes lie in memory
// as R, G, B, A only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "pixels are stored as 32-bit words");

// libtiff's error and warning messages for one file: kept for the reason of the failing call.
// Returning 1 keeps libtiff from handing them to its process-wide handlers as well.
int tiffMessage(TIFF *, void *user_data, const char *module, const char *format, va_list args) {
  // user_data is the TiffFile that open registered with these handlers.
  auto *file = static_cast<TiffFile *>(user_data);
  // A single message longer than 511 characters is cut short by vsnprintf.
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  // Once messages_ holds 4096 characters, later messages are dropped; the message that crosses the
  // mark is still added whole.
  if (file->messages_.size() < 4096) {
    if (!file->messages_.empty())
      file->messages_ += "; ";
    if (module && *module)
      file->messages_ += std::string(module) + ": ";
    file->messages_ += text;
  }
  return 1;
}

namespace {
// Messages that libtiff gives before a file has its handlers (or for no file) go nowhere.
void silenceProcessHandlers() {
  // call_once clears the process-wide handlers a single time, even when several threads open files
  // at once.
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandlerExt(nullptr);
    TIFFSetWarningHandlerExt(nullptr);
  });
}

std::string levelName(int index) {
  return index == 0 ? std::string("the full picture") : "level " + std::to_string(index);
}

// Zero and negative sides are refused along with sides that are not multiples of 16.
bool multipleOf16(int64_t value) { return value > 0 && value % 16 == 0; }
} // namespace

TiffFile::~TiffFile() {
  if (tiff_)
    TIFFClose(tiff_);
}

std::string TiffFile::takeMessages() {
  std::string taken;
  taken.swap(messages_);
  return taken;
}

// Reads the tags of libtiff's current directory into level and refuses anything expand and the
// decoders cannot handle, with a reason naming the level.
bool TiffFile::describe(int index, TiffLevel &level, std::string &reason) {
  uint32_t width = 0, height = 0;
  uint16_t bits = 0, samples = 0, planar = 0, compression = 0, photometric = 0, orientation = 1;
  if (!TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0) {
    reason = levelName(index) + " has no size";
    return false;
  }
  TIFFGetFieldDefaulted(tiff_, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff_, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff_, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tiff_, TIFFTAG_ORIENTATION, &orientation);
  // A file without a photometric tag is taken as RGB for 3 or more samples and as grey otherwise.
  if (!TIFFGetField(tiff_, TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  level.directory = TIFFCurrentDirOffset(tiff_);
  level.width = width;
  level.height = height;
  level.samples = samples;
  level.compression = compression;
  // An orientation outside 1 to 8 is treated as 1 (as stored).
  level.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
  level.tiled = TIFFIsTiled(tiff_) != 0;

  char what[160];
  std::snprintf(what, sizeof what, "%d samples of %d bits, photometric %d, compression %d", samples,
                bits, photometric, compression);
  // Planar layout matters only with more than one sample. YCbCr is accepted only with JPEG,
  // because select has libtiff's JPEG codec convert it to RGB.
  bool colours_ok =
      bits == 8 && (planar == PLANARCONFIG_CONTIG || samples == 1) &&
      ((samples == 1 && photometric == PHOTOMETRIC_MINISBLACK) ||
       ((samples == 3 || samples == 4) && photometric == PHOTOMETRIC_RGB) ||
       (samples == 3 && photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG));
  bool compression_ok = compression == COMPRESSION_NONE || compression == COMPRESSION_LZW ||
                        compression == COMPRESSION_ADOBE_DEFLATE ||
                        compression == COMPRESSION_DEFLATE || compression == COMPRESSION_JPEG;
  // A compression on the accepted list is still refused when this libtiff build has no codec for
  // it.
  if (!colours_ok || !compression_ok || !TIFFIsCODECConfigured(compression)) {
    reason = levelName(index) + " has " + what + ", which cannot be shown (8-bit grey, RGB or " +
             "RGBA, uncompressed, JPEG, deflate or LZW only)";
    return false;
  }
  if (level.tiled) {
    uint32_t tile_width = 0, tile_height = 0;
    TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &tile_height);
    if (!multipleOf16(tile_width) || !multipleOf16(tile_height) ||
        tile_width > TIFF_MAX_TILE_SIDE || tile_height > TIFF_MAX_TILE_SIDE) {
      reason = levelName(index) + " has tiles of " + std::to_string(tile_width) + "x" +
               std::to_string(tile_height) + " pixels (multiples of 16 up to 4096 only)";
      return false;
    }
    level.tile_width = static_cast<int>(tile_width);
    level.tile_height = static_cast<int>(tile_height);
  } else {
    // Strips act as tiles one picture wide: tilesAcross is 1 and tilesDown is the strip count. For
    // example, 1000 rows at 64 rows a strip give (1000 + 63) / 64 = 16 strips, the last one
    // holding 40 rows. A missing or oversized rows-per-strip value means one strip.
    uint32_t rows = 0;
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_ROWSPERSTRIP, &rows);
    level.tile_width = static_cast<int>(width > INT32_MAX ? INT32_MAX : width);
    level.tile_height = static_cast<int>(rows == 0 || rows > height ? height : rows);
  }
  return true;
}

// Every tile's (or strip's) bytes lie inside the file, and the file has as many as the level's
// size needs.
bool TiffFile::checkPieces(int index, const TiffLevel &level, std::string &reason) {
  // The piece count must match the size, so no tile index derived from a level's size names a
  // piece the file lacks.
  const uint64_t pieces = level.tiled ? TIFFNumberOfTiles(tiff_) : TIFFNumberOfStrips(tiff_);
  const uint64_t needed =
      static_cast<uint64_t>(level.tilesAcross()) * static_cast<uint64_t>(level.tilesDown());
  if (pieces != needed) {
    reason = levelName(index) + " has " + std::to_string(pieces) + " tiles where its size needs " +
             std::to_string(needed);
    return false;
  }
  for (uint64_t piece = 0; piece < pieces; ++piece) {
    int error = 0;
    uint64_t offset = TIFFGetStrileOffsetWithErr(tiff_, static_cast<uint32_t>(piece), &error);
    uint64_t bytes = TIFFGetStrileByteCountWithErr(tiff_, static_cast<uint32_t>(piece), &error);
    // offset is compared with file_size_ first, so file_size_ - offset cannot wrap around; an
    // error from either lookup refuses the piece.
    if (error || offset > file_size_ || bytes > file_size_ - offset) {
      reason = levelName(index) + "'s tile " + std::to_string(piece) +
               " lies past the end of the file (" + std::to_string(file_size_) + " bytes)";
      return false;
    }
  }
  return true;
}

bool TiffFile::open(const char *path, std::string &reason) {
  // The process handlers are cleared before libtiff gets a chance to print anything.
  silenceProcessHandlers();
  struct stat info;
  // Only regular files are read; their size is kept for checkPieces.
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
    reason = "the file cannot be opened";
    return false;
  }
  file_size_ = static_cast<uint64_t>(info.st_size);
  TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
  if (!options) {
    reason = "no memory";
    return false;
  }
  // Both handlers get this object as user data, so messages about this file land in its messages_.
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiffMessage, this);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiffMessage, this);
  // "m": read with read(2), never through a mapping, which a file cut short while it is shown
  // would turn into SIGBUS.
  tiff_ = TIFFOpenExt(path, "rm", options);
  TIFFOpenOptionsFree(options);
  if (!tiff_) {
    reason = "not a TIFF file (" + takeMessages() + ")";
    return false;
  }

  levels_.clear();
  TiffLevel full;
  // The first directory is the full-resolution level; it may be tiled or in strips.
  if (!describe(0, full, reason) || !checkPieces(0, full, reason))
    return false;
  levels_.push_back(full);

  // Reduced levels: the first page's SubIFDs, otherwise the later pages that are reduced images.
  std::vector<uint64_t> directories;
  uint16_t sub_count = 0;
  uint64_t *sub_offsets = nullptr;
  // When the first page lists SubIFDs, they alone give the reduced levels and later pages are not
  // looked at.
  if (TIFFGetField(tiff_, TIFFTAG_SUBIFD, &sub_count, &sub_offsets) && sub_count > 0 && sub_offsets)
    directories.assign(sub_offsets, sub_offsets + sub_count);
  bool from_pages = directories.empty();
  for (size_t next = 0;; ++next) {
    // The count is checked before any more are looked for: a file with 64 levels passes, but after
    // a 65th is added the next turn fails.
    if (levels_.size() > static_cast<size_t>(TIFF_MAX_LEVELS)) {
      reason = "more than " + std::to_string(TIFF_MAX_LEVELS) + " levels";
      return false;
    }
    if (from_pages) {
      if (TIFFLastDirectory(tiff_))
        break;
      if (!TIFFReadDirectory(tiff_)) {
        reason = "the page after " + levelName(static_cast<int>(levels_.size()) - 1) +
                 " cannot be read (" + takeMessages() + ")";
        return false;
      }
      uint32_t subfile = 0;
      TIFFGetFieldDefaulted(tiff_, TIFFTAG_SUBFILETYPE, &subfile);
      // The first page not flagged as a reduced image ends the pyramid; it and any later pages are
      // ignored.
      if (!(subfile & FILETYPE_REDUCEDIMAGE))
        break; // another picture, not a level of this one
    } else {
      if (next >= directories.size())
        break;
      if (!TIFFSetSubDirectory(tiff_, directories[next])) {
        reason = levelName(static_cast<int>(levels_.size())) + " cannot be read (" +
                 takeMessages() + ")";
        return false;
      }
    }
    const int index = static_cast<int>(levels_.size());
    TiffLevel level;
    if (!describe(index, level, reason))
      return false;
    const TiffLevel &above = levels_.back();
    // Reduced levels are accepted only when both they and the full picture are tiled.
    if (!level.tiled || !full.tiled) {
      reason = levelName(index) + " is not tiled";
      return false;
    }
    // Each level must be no larger on either side than the one above and smaller on at least one
    // side.
    if (level.width > above.width || level.height > above.height ||
        (level.width == above.width && level.height == above.height)) {
      reason = levelName(index) + " of " + std::to_string(level.width) + "x" +
               std::to_string(level.height) + " pixels is not smaller than the level above it";
      return false;
    }
    if (!checkPieces(index, level, reason))
      return false;
    levels_.push_back(level);
  }
  // libtiff is left on whatever directory the loop read last, so current_ is reset and the next
  // select switches explicitly; warnings gathered while opening are dropped so they do not show up
  // in later reasons.
  current_ = UINT64_MAX;
  messages_.clear();
  return true;
}

bool TiffFile::select(const TiffLevel &level, std::string &reason) {
  if (current_ == level.directory)
    return true;
  // current_ is cleared before the switch, so a failed switch cannot leave a match for the old
  // directory.
  current_ = UINT64_MAX;
  if (!TIFFSetSubDirectory(tiff_, level.directory)) {
    reason = "the level cannot be read (" + takeMessages() + ")";
    return false;
  }
  uint16_t photometric = 0;
  // For JPEG-compressed YCbCr, libtiff is asked to hand back RGB. This is set on every switch into
  // such a level, which is what makes 3 samples a pixel the right size in decode.
  if (level.compression == COMPRESSION_JPEG &&
      TIFFGetField(tiff_, TIFFTAG_PHOTOMETRIC, &photometric) && photometric == PHOTOMETRIC_YCBCR)
    TIFFSetField(tiff_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  current_ = level.directory;
  return true;
}

namespace {
// One row of samples to RGBA.
void expand(const unsigned char *in, int samples, size_t pixels, uint32_t *out) {
  // Grey times 0x010101 copies the value into red, green and blue, so 0x80 becomes 0xff808080.
  // Three samples are packed with red in the low byte. describe admits only 1, 3 or 4 samples, so
  // the default case always has 4 samples, already in R, G, B, A order, and they are copied
  // unchanged.
  switch (samples) {
  case 1:
    for (size_t i = 0; i < pixels; ++i)
      out[i] = in[i] * 0x010101u | 0xff000000u;
    break;
  case 3:
    for (size_t i = 0; i < pixels; ++i, in += 3)
      out[i] = in[0] | in[1] << 8 | in[2] << 16 | 0xff000000u;
    break;
  default:
    std::memcpy(out, in, pixels * 4);
    break;
  }
}
} // namespace

bool TiffFile::decode(const TiffLevel &level, int64_t column, int64_t row, uint32_t *out,
                      std::string &reason) {
  // Levels in strips are read through decodeRow instead.
  if (!level.tiled || !select(level, reason))
    return false;
  if (column < 0 || row < 0 || column >= level.tilesAcross() || row >= level.tilesDown()) {
    reason = "no such tile";
    return false;
  }
  const size_t pixels =
      static_cast<size_t>(level.tile_width) * static_cast<size_t>(level.tile_height);
  // Raw bytes for one whole tile at 8 bits a sample, edge tiles included, since libtiff decodes
  // full tiles.
  const size_t expected = pixels * static_cast<size_t>(level.samples);
  buffer_.resize(expected);
  // The tile is found from the pixel coordinates of its top-left corner.
  uint32_t index = TIFFComputeTile(tiff_, static_cast<uint32_t>(column * level.tile_width),
                                   static_cast<uint32_t>(row * level.tile_height), 0, 0);
  // A tile size other than pixels × samples is refused before any decoding is attempted; a short
  // read is refused below as well.
  tmsize_t got =
      static_cast<size_t>(TIFFTileSize(tiff_)) != expected
          ? -1
          : TIFFReadEncodedTile(tiff_, index, buffer_.data(), static_cast<tmsize_t>(expected));
  if (got < 0 || static_cast<size_t>(got) != expected) {
    std::string why = takeMessages();
    reason = "tile " + std::to_string(column) + "," + std::to_string(row) +
             " does not decode to its size" + (why.empty() ? "" : " (" + why + ")");
    return false;
  }
  expand(buffer_.data(), level.samples, pixels, out);
  return true;
}

// Uses libtiff's scanline interface, which reads compressed strips forward, so callers go from the
// top row down, as readWhole does.
bool TiffFile::decodeRow(const TiffLevel &level, int64_t y, uint32_t *out, std::string &reason) {
  if (level.tiled || !select(level, reason))
    return false;
  const size_t expected = static_cast<size_t>(level.width) * static_cast<size_t>(level.samples);
  // The row size libtiff reports must be exactly width × samples, so buffer_ holds one row and
  // expand reads no more than it holds.
  if (static_cast<size_t>(TIFFScanlineSize64(tiff_)) != expected) {
    reason = "its rows are not " + std::to_string(expected) + " bytes";
    return false;
  }
  buffer_.resize(expected);
  if (TIFFReadScanline(tiff_, buffer_.data(), static_cast<uint32_t>(y), 0) < 0) {
    std::string why = takeMessages();
    reason = "row " + std::to_string(y) + " cannot be read" + (why.empty() ? "" : " (" + why + ")");
    return false;
  }
  expand(buffer_.data(), level.samples, static_cast<size_t>(level.width), out);
  return true;
}
