// GIF reader: giflib's record interface decodes every image of the file into a canvas of
// colour indices the size of the logical screen (filled with the background colour), and the
// canvas is converted to RGBA through one colour map at the end.
//
// A failure of the library, or an image that reaches beyond the screen, ends the tile at once
// with status 1 (the outcome the reader gives); everything the reader holds is released first.
#include "../log.h"
#include "texture.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gif_lib.h>

namespace {
// Start rows and row steps of the four passes of an interlaced image.
constexpr int INTERLACE_START[4] = {0, 4, 2, 1};
constexpr int INTERLACE_STEP[4] = {8, 8, 4, 2};
constexpr int MAP_ENTRIES = 256;

// What one read holds, released on every way out.
struct Read {
  GifFileType *gif = nullptr;
  unsigned char *canvas = nullptr; // SHeight rows of SWidth colour indices, top row first
  Texture *texture = nullptr;

  void release() {
    std::free(canvas);
    canvas = nullptr;
    freeTexture(texture);
    texture = nullptr;
    if (gif) {
      int error = 0;
      DGifCloseFile(gif, &error);
      gif = nullptr;
    }
  }

  // The outcome of a read that ends the tile at once, once everything is released.
  ReadOutcome endsAtOnce() {
    release();
    return readEndsAtOnce(1);
  }

  // Reports the library's last error; false, for the caller to end the read at once.
  bool libraryFailed() {
    logError("GIF-LIB error: %s.\n", GifErrorString(gif->Error));
    return false;
  }
};

// False when the read is to end at once.
bool decodeImage(Read &read) {
  GifFileType *gif = read.gif;
  if (DGifGetImageDesc(gif) == GIF_ERROR)
    return read.libraryFailed();
  const int left = gif->Image.Left, top = gif->Image.Top;
  const int width = gif->Image.Width, height = gif->Image.Height;
  if (left + width > gif->SWidth || top + height > gif->SHeight) {
    logInfo("read_gif: Image %d is not confined to screen dimension, aborted.\n", 0);
    return false;
  }
  const size_t stride = static_cast<size_t>(gif->SWidth);
  unsigned char *origin = read.canvas + static_cast<size_t>(top) * stride + left;
  if (gif->Image.Interlace) {
    logInfo("read_gif: Interlaced image\n");
    for (int pass = 0; pass < 4; ++pass) {
      for (int j = INTERLACE_START[pass]; j < height; j += INTERLACE_STEP[pass]) {
        if (DGifGetLine(gif, origin + static_cast<size_t>(j) * stride, width) == GIF_ERROR)
          return read.libraryFailed();
      }
    }
  } else {
    logInfo("read_gif: Non-Interlaced image\n");
    for (int i = 0; i < height; ++i) {
      if (DGifGetLine(gif, origin + static_cast<size_t>(i) * stride, width) == GIF_ERROR)
        return read.libraryFailed();
    }
  }
  return true;
}

// False when the read is to end at once.
bool skipExtension(Read &read) {
  int code = 0;
  GifByteType *block = nullptr;
  if (DGifGetExtension(read.gif, &code, &block) == GIF_ERROR)
    return read.libraryFailed();
  while (block) {
    if (DGifGetExtensionNext(read.gif, &block) == GIF_ERROR)
      return read.libraryFailed();
  }
  return true;
}

// The colour map as RGBA entries for every possible index; indices the map does not hold
// show black.
void buildTable(const ColorMapObject *map, unsigned char (*table)[4]) {
  std::memset(table, 0, MAP_ENTRIES * 4);
  const int count = map->Colors ? map->ColorCount : 0;
  for (int k = 0; k < MAP_ENTRIES; ++k) {
    if (k < count) {
      table[k][0] = map->Colors[k].Red;
      table[k][1] = map->Colors[k].Green;
      table[k][2] = map->Colors[k].Blue;
    }
    table[k][3] = 255;
  }
}
} // namespace

ReadOutcome read_gif(const char *path) {
  Read read;
  int error = 0;
  read.gif = DGifOpenFileName(path, &error);
  if (!read.gif) {
    logError("GIF-LIB error: %s.\n", GifErrorString(error));
    return read.endsAtOnce();
  }
  GifFileType *gif = read.gif;
  logInfo("read_gif: Open file OK \n");

  const int width = gif->SWidth, height = gif->SHeight;
  if (!textureSizeOk("read_gif", width, height)) {
    read.release();
    return readFatal("read_gif: gif \"%s\" of %dx%d pixels cannot be loaded\n", path, width,
                     height);
  }
  logInfo("read_gif: gif \"%s\" is %dx%d\n", path, width, height);
  logInfo("read_gif: Size in bytes one row= %d\n", width);

  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  read.canvas = static_cast<unsigned char *>(std::malloc(pixels));
  if (!read.canvas) {
    read.release();
    return readFatal("Failed to allocate memory required, aborted.");
  }
  std::memset(read.canvas, gif->SBackGroundColor & 0xFF, pixels);
  logInfo("read_gif: Background Color= %d\n", gif->SBackGroundColor);
  logInfo("read_gif: Allocated row memory and set row background color OK\n");

  read.texture = newTexture(width, height);
  if (!read.texture) {
    read.release();
    return readFatal("read_gif: error allocating texture image");
  }
  logInfo("read_gif: Allocated texture array OK.\n");

  GifRecordType type = UNDEFINED_RECORD_TYPE;
  do {
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
      read.libraryFailed();
      return read.endsAtOnce();
    }
    logInfo("read_gif: RecordType= %d\n", static_cast<int>(type));
    if (type == IMAGE_DESC_RECORD_TYPE && !decodeImage(read))
      return read.endsAtOnce();
    if (type == EXTENSION_RECORD_TYPE && !skipExtension(read))
      return read.endsAtOnce();
  } while (type != TERMINATE_RECORD_TYPE);

  // The last image's own map colours the whole canvas; without one, the screen's.
  const ColorMapObject *map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
  if (!map) {
    logInfo("read_gif: gif \"%s\" has no colour map, aborted.\n", path);
    return read.endsAtOnce();
  }
  unsigned char table[MAP_ENTRIES][4];
  buildTable(map, table);
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  for (int i = 0; i < height; ++i) {
    const unsigned char *in = read.canvas + static_cast<size_t>(i) * width;
    unsigned char *out = read.texture->pixels + static_cast<size_t>(height - 1 - i) * row_bytes;
    for (int c = 0; c < width; ++c, out += 4)
      std::memcpy(out, table[in[c]], 4);
  }
  logInfo("read_gif: Read image data OK \n");

  read.gif = nullptr;
  if (DGifCloseFile(gif, &error) == GIF_ERROR) {
    logError("GIF-LIB error: %s.\n", GifErrorString(error));
    return read.endsAtOnce();
  }
  std::free(read.canvas);
  read.canvas = nullptr;
  logInfo("read_gif: Close input file OK.\n");
  Texture *texture = read.texture;
  read.texture = nullptr;
  return readPicture(texture);
}
