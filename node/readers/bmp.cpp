// BMP reader: uncompressed Windows bitmaps of 4, 8, 16, 24 and 32 bits a pixel.
//
// The pixel data is read one file row at a time straight into the Texture, so a picture
// costs its RGBA size and one row. Rows the file does not hold read as zero bytes.
#include "../log.h"
#include "texture.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr int FILE_HEADER_BYTES = 14;
constexpr int HEADER_BYTES = 54; // file header and the 40-byte information header

struct BMPHeader {
  char type[2];
  uint32_t fileSize;
  uint32_t reserved;
  uint32_t dataOffset;
  uint32_t hdrSize;
  int32_t width;
  int32_t height;
  uint16_t planes;
  uint16_t bitdepth;
  uint32_t compression;
  uint32_t sizeImageData;
  int32_t xPelsPerMeter;
  int32_t yPelsPerMeter;
  uint32_t colorsUsed;
  uint32_t colorsImportant;
};

uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The fields at their little-endian offsets; bytes past the end of a short file read as 0.
BMPHeader readHeader(FILE *file) {
  unsigned char raw[HEADER_BYTES] = {};
  if (std::fread(raw, 1, sizeof raw, file) < sizeof raw) {
    // keeps the zeroes of what was not there
  }
  BMPHeader h;
  h.type[0] = static_cast<char>(raw[0]);
  h.type[1] = static_cast<char>(raw[1]);
  h.fileSize = le32(raw + 2);
  h.reserved = le32(raw + 6);
  h.dataOffset = le32(raw + 10);
  h.hdrSize = le32(raw + 14);
  h.width = static_cast<int32_t>(le32(raw + 18));
  h.height = static_cast<int32_t>(le32(raw + 22));
  h.planes = le16(raw + 26);
  h.bitdepth = le16(raw + 28);
  h.compression = le32(raw + 30);
  h.sizeImageData = le32(raw + 34);
  h.xPelsPerMeter = static_cast<int32_t>(le32(raw + 38));
  h.yPelsPerMeter = static_cast<int32_t>(le32(raw + 42));
  h.colorsUsed = le32(raw + 46);
  h.colorsImportant = le32(raw + 50);
  return h;
}

// The refusal message for a header this reader cannot decode, or none.
const char *refusal(const BMPHeader &h) {
  if (h.bitdepth == 1)
    return "read_bmp: Sorry, cannot open a 1 bit monochrome BMP file.\n";
  if (h.hdrSize == 12 || h.hdrSize == 240)
    return "read_bmp: Sorry, cannot open an os/2.1x BMP file.\n";
  if (h.compression == 1)
    return "read_bmp: Sorry, cannot open an rle 8-bit compressed BMP file.\n";
  if (h.compression == 2)
    return "read_bmp: Sorry, cannot open an rle 4-bit compressed BMP file.\n";
  if (h.compression == 3)
    return "read_bmp: Sorry, cannot open a bitfields BMP file.\n";
  return nullptr;
}

bool depthSupported(uint16_t bitdepth) {
  return bitdepth == 4 || bitdepth == 8 || bitdepth == 16 || bitdepth == 24 || bitdepth == 32;
}

// Colour table as RGBA entries. It follows the information header, whose size the header
// gives. Entries beyond the colours the header declares, or beyond the end of the file, stay
// black: an index past the file's table shows black, never bytes of the pixel data. Returns
// the number of entries read.
size_t readColorTable(FILE *file, const BMPHeader &h, unsigned char (*table)[4], size_t entries) {
  std::memset(table, 0, entries * 4);
  for (size_t i = 0; i < entries; ++i)
    table[i][3] = 255;
  long at = FILE_HEADER_BYTES + static_cast<long>(h.hdrSize);
  if (std::fseek(file, at, SEEK_SET) != 0)
    return 0;
  unsigned char raw[256 * 4];
  if (h.colorsUsed != 0 && h.colorsUsed < entries)
    entries = h.colorsUsed;
  size_t got = std::fread(raw, 4, entries, file);
  for (size_t i = 0; i < got; ++i) {
    table[i][0] = raw[i * 4 + 2];
    table[i][1] = raw[i * 4 + 1];
    table[i][2] = raw[i * 4 + 0];
  }
  return got;
}

// One file row into one Texture row (width pixels).
void convertRow(const unsigned char *in, unsigned char *out, int width, int bitdepth,
                const unsigned char (*table)[4]) {
  switch (bitdepth) {
  case 4:
    for (int x = 0; x + 1 < width; x += 2, ++in, out += 8) {
      std::memcpy(out, table[*in >> 4], 4);
      std::memcpy(out + 4, table[*in & 0x0F], 4);
    }
    if (width & 1)
      std::memcpy(out, table[*in >> 4], 4);
    break;
  case 8:
    for (int x = 0; x < width; ++x, ++in, out += 4)
      std::memcpy(out, table[*in], 4);
    break;
  case 16:
    for (int x = 0; x < width; ++x, in += 2, out += 4) {
      unsigned v = in[0] | in[1] << 8;
      out[0] = static_cast<unsigned char>((v >> 7) & 0xF8);
      out[1] = static_cast<unsigned char>((v >> 2) & 0xF8);
      out[2] = static_cast<unsigned char>((v << 3) & 0xF8);
      out[3] = 255;
    }
    break;
  case 24:
    for (int x = 0; x < width; ++x, in += 3, out += 4) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = 255;
    }
    break;
  case 32:
    for (int x = 0; x < width; ++x, in += 4, out += 4) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = in[3];
    }
    break;
  }
}

ReadOutcome refuse(FILE *file) {
  logInfo("read_bmp: Please make another selection.\n");
  std::fclose(file);
  return readRefused();
}
} // namespace

ReadOutcome read_bmp(const char *path) {
  FILE *file = std::fopen(path, "rb");
  if (!file)
    return readFatal("read_texture: error opening texture file %s\n", path);
  logInfo("read_bmp: Open file \"%s\" OK\n", path);

  const BMPHeader BMPHdr = readHeader(file);
  // Printed as the unsigned 32-bit values they are stored as, whatever the platform's long.
  logInfo("read_bmp: [[BMPHeader type=%c%c \nfileSize=%lu \ndataOffset=%lu \nhdrSize=%lu "
          "\nwidth=%lu \nheight=%lu \nplanes=%hu \nbitdepth=%hu \ncompression=%lu "
          "\nsizeImageData=%lu \ncolorsUsed=%lu \ncolorsImportant=%lu\n]]",
          BMPHdr.type[0], BMPHdr.type[1], static_cast<unsigned long>(BMPHdr.fileSize),
          static_cast<unsigned long>(BMPHdr.dataOffset), static_cast<unsigned long>(BMPHdr.hdrSize),
          static_cast<unsigned long>(static_cast<uint32_t>(BMPHdr.width)),
          static_cast<unsigned long>(static_cast<uint32_t>(BMPHdr.height)), BMPHdr.planes,
          BMPHdr.bitdepth, static_cast<unsigned long>(BMPHdr.compression),
          static_cast<unsigned long>(BMPHdr.sizeImageData),
          static_cast<unsigned long>(BMPHdr.colorsUsed),
          static_cast<unsigned long>(BMPHdr.colorsImportant));

  if (const char *message = refusal(BMPHdr)) {
    logInfo("%s", message);
    return refuse(file);
  }
  if (!depthSupported(BMPHdr.bitdepth)) {
    logInfo("read_bmp: Sorry, cannot open a %hu bit BMP file.\n", BMPHdr.bitdepth);
    return refuse(file);
  }
  // A negative height means rows stored top row first; a negative width means nothing.
  const bool top_down = BMPHdr.height < 0;
  const long long rows = top_down ? -static_cast<long long>(BMPHdr.height) : BMPHdr.height;
  if (!textureSizeOk("read_bmp", BMPHdr.width, rows))
    return refuse(file);
  const int width = BMPHdr.width;
  const int height = static_cast<int>(rows);

  unsigned char table[256][4];
  if (BMPHdr.bitdepth <= 8) {
    if (readColorTable(file, BMPHdr, table, BMPHdr.bitdepth == 4 ? 16 : 256) == 0)
      logInfo("read_bmp: Error reading BMP Color Table\n");
  }

  Texture *texture = newTexture(width, height);
  if (!texture) {
    std::fclose(file);
    return readFatal("read_bmp: error allocating texture image");
  }
  logInfo("read_bmp: Allocated texture array OK.\n");

  const size_t bytes_per_pixel = BMPHdr.bitdepth <= 8 ? 1 : BMPHdr.bitdepth / 8;
  const size_t row_bytes = BMPHdr.bitdepth == 4 ? (static_cast<size_t>(width) + 1) / 2
                                                : static_cast<size_t>(width) * bytes_per_pixel;
  const size_t padding = (4 - row_bytes % 4) % 4;
  logInfo("read_bmp: read_bmp: padding= %d\n", static_cast<int>(padding));
  uint32_t size_image_data = BMPHdr.sizeImageData;
  if (size_image_data == 0) // only logged: the rows are read as far as the file holds them
    size_image_data = static_cast<uint32_t>(
        (static_cast<size_t>(width) * bytes_per_pixel + padding) * static_cast<size_t>(height));

  const size_t file_row_bytes = row_bytes + padding;
  unsigned char *row = static_cast<unsigned char *>(std::malloc(file_row_bytes));
  if (!row) {
    freeTexture(texture);
    std::fclose(file);
    return readFatal("read_bmp: error mallocing buffer\n");
  }
  logInfo("read_bmp: new BMPHdr.sizeImageData= %d\n", static_cast<int>(size_image_data));

  bool at_data = std::fseek(file, static_cast<long>(BMPHdr.dataOffset), SEEK_SET) == 0;
  logInfo("read_bmp: BytesPerPixel= %d\n", static_cast<int>(bytes_per_pixel));
  const size_t texture_row_bytes = static_cast<size_t>(width) * 4;
  for (int r = 0; r < height; ++r) {
    size_t got = at_data ? std::fread(row, 1, file_row_bytes, file) : 0;
    if (got < file_row_bytes) {
      std::memset(row + got, 0, file_row_bytes - got);
      at_data = false;
    }
    int y = top_down ? height - 1 - r : r;
    convertRow(row, texture->pixels + static_cast<size_t>(y) * texture_row_bytes, width,
               BMPHdr.bitdepth, table);
  }
  std::fclose(file);
  std::free(row);
  return readPicture(texture);
}
