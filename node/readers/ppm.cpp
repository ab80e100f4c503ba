// PPM reader: raw (P6) and ASCII (P3) portable pixmaps.
#include "../log.h"
#include "texture.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
constexpr int LINE_BUFFER = 132;
constexpr int SAMPLE_MAX = 65535; // the largest maximum value the format allows

// Reads the next header line (at most LINE_BUFFER - 1 characters a read); the empty text at
// the end of the file.
void readLine(FILE *file, char *line) {
  if (!std::fgets(line, LINE_BUFFER, file))
    line[0] = '\0';
}

// Next ASCII sample: white space, an optional sign, digits. False when no number is there.
bool readSample(FILE *file, long &value) {
  int c;
  do
    c = getc_unlocked(file);
  while (c != EOF && std::isspace(c));
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = getc_unlocked(file);
  }
  if (c == EOF || !std::isdigit(c))
    return false;
  long v = 0;
  for (; c != EOF && std::isdigit(c); c = getc_unlocked(file)) {
    if (v <= SAMPLE_MAX)
      v = v * 10 + (c - '0');
  }
  value = negative ? -v : v;
  return true;
}

// Scales every sample 0..img_max to 0..255; samples above img_max count as img_max.
struct Scale {
  std::vector<unsigned char> table;
  int img_max;
  explicit Scale(int max) : table(static_cast<size_t>(max) + 1), img_max(max) {
    for (int v = 0; v <= max; ++v)
      table[static_cast<size_t>(v)] = static_cast<unsigned char>(v * 255 / max);
  }
  unsigned char operator()(long v) const {
    if (v < 0)
      v = 0;
    if (v > img_max)
      v = img_max;
    return table[static_cast<size_t>(v)];
  }
};

// Converts one raw row of the file into a Texture row.
void convertRow(const unsigned char *in, unsigned char *out, size_t width, const Scale &scale) {
  if (scale.img_max == 255) { // the common case: the samples are the bytes
    for (size_t c = 0; c < width; ++c, out += 4, in += 3) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = 255;
    }
    return;
  }
  const size_t sample_bytes = scale.img_max > 255 ? 2 : 1;
  for (size_t c = 0; c < width; ++c, out += 4) {
    for (int k = 0; k < 3; ++k, in += sample_bytes)
      out[k] = scale(sample_bytes == 2 ? (in[0] << 8 | in[1]) : in[0]);
    out[3] = 255;
  }
}

// Raw rows, top row first; two bytes a sample (most significant first) when img_max > 255.
// Rows are read a batch at a time through the staging buffer of `rows_per_read` rows. Bytes
// the file does not hold read as 0, so a short file ends in black rows.
void readRaw(FILE *file, Texture *texture, const Scale &scale, unsigned char *staging,
             int rows_per_read) {
  const size_t width = static_cast<size_t>(texture->width);
  const size_t row_bytes = width * 3 * (scale.img_max > 255 ? 2 : 1);
  for (int first = 0; first < texture->height; first += rows_per_read) {
    int rows = std::min(rows_per_read, texture->height - first);
    size_t wanted = row_bytes * static_cast<size_t>(rows);
    size_t got = std::fread(staging, 1, wanted, file);
    if (got < wanted)
      std::memset(staging + got, 0, wanted - got);
    for (int i = 0; i < rows; ++i) {
      size_t texture_row = static_cast<size_t>(texture->height - 1 - (first + i));
      convertRow(staging + row_bytes * static_cast<size_t>(i),
                 texture->pixels + texture_row * width * 4, width, scale);
    }
  }
}

// ASCII samples in the same order; once a number is missing the rest of the picture is black.
void readAscii(FILE *file, Texture *texture, const Scale &scale) {
  const size_t width = static_cast<size_t>(texture->width);
  bool short_data = false;
  for (int r = 0; r < texture->height; ++r) {
    unsigned char *out = texture->pixels + static_cast<size_t>(texture->height - 1 - r) * width * 4;
    for (size_t c = 0; c < width; ++c, out += 4) {
      long v[3];
      short_data = short_data || !readSample(file, v[0]) || !readSample(file, v[1]) ||
                   !readSample(file, v[2]);
      for (int k = 0; k < 3; ++k)
        out[k] = short_data ? 0 : scale(v[k]);
      out[3] = 255;
    }
  }
}
} // namespace

namespace {
// Why a read cannot go on: the fatal message, which the caller gives once the reader has let
// go of everything.
struct Fatal {
  char message[1024]; // as long as a log line
};

[[nodiscard]] bool fail(Fatal &fatal, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
bool fail(Fatal &fatal, const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(fatal.message, sizeof fatal.message, format, args);
  va_end(args);
  return false;
}

// Reads the open file into a new texture; what it made is left in `texture` and `staging`
// either way, for the caller's one clean-up.
bool readPicture(FILE *file, const char *path, Texture *&texture, unsigned char *&staging,
                 Fatal &fatal) {
  char line[LINE_BUFFER];
  readLine(file, line);
  bool ascii = std::strncmp(line, "P3", 2) == 0;
  if (ascii)
    logInfo("read_ppm: found ascii ppm \"%s\"\n", path);
  else if (std::strncmp(line, "P6", 2) == 0)
    logInfo("read_ppm: found raw ppm \"%s\"\n", path);
  else
    return fail(fatal, "read_texture: image file \"%s\" doesnt look like a ppm\n", path);

  do
    readLine(file, line);
  while (line[0] == '#' && !std::feof(file));
  int width = 0, height = 0;
  if (std::sscanf(line, "%d %d", &width, &height) != 2)
    return fail(fatal, "read_ppm: ppm \"%s\" has no width and height line after its first line\n",
                path);
  logInfo("read_ppm: ppm \"%s\" is %dx%d\n", path, width, height);

  readLine(file, line);
  int img_max = 0;
  if (std::sscanf(line, "%d", &img_max) != 1)
    return fail(
        fatal, "read_ppm: ppm \"%s\" has no maximum sample value line after its size line\n", path);
  logInfo("read_ppm: ppm \"%s\" has img_max = %d\n", path, img_max);
  if (img_max < 1 || img_max > SAMPLE_MAX)
    return fail(fatal, "read_ppm: ppm \"%s\" has img_max = %d, outside 1 to %d\n", path, img_max,
                SAMPLE_MAX);
  if (!textureSizeOk("read_ppm", width, height))
    return fail(fatal, "read_ppm: ppm \"%s\" of %dx%d pixels cannot be loaded\n", path, width,
                height);

  texture = newTexture(width, height);
  if (!texture)
    return fail(fatal, "read_ppm: error allocating texture image");
  Scale scale(img_max);
  if (ascii) {
    readAscii(file, texture, scale);
    return true;
  }
  // A staging buffer of about 1 MiB of rows instead of the whole picture.
  size_t row_bytes = static_cast<size_t>(width) * 3 * (img_max > 255 ? 2 : 1);
  int rows_per_read = static_cast<int>(std::clamp<size_t>((1u << 20) / row_bytes, 1, 4096));
  staging =
      static_cast<unsigned char *>(std::malloc(row_bytes * static_cast<size_t>(rows_per_read)));
  if (!staging)
    return fail(fatal, "read_ppm: error mallocing buffer\n");
  readRaw(file, texture, scale, staging, rows_per_read);
  return true;
}
} // namespace

ReadOutcome read_ppm(const char *path) {
  FILE *file = std::fopen(path, "rb");
  if (!file)
    return readFatal("read_ppm: error opening texture file %s\n", path);
  Texture *texture = nullptr;
  unsigned char *staging = nullptr;
  Fatal fatal{};
  bool read = readPicture(file, path, texture, staging, fatal);
  // The one clean-up, on every path.
  std::free(staging);
  std::fclose(file);
  if (!read) {
    freeTexture(texture);
    return readFatal("%s", fatal.message);
  }
  return readPicture(texture);
}
