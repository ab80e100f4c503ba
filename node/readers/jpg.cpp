// JPEG reader: libjpeg (version 62 interface) decodes the scanlines, top of the picture first,
// into the Texture rows that mirror them vertically.
//
// Colour and grayscale pictures are delivered by the library as RGBA (libjpeg-turbo's
// extended colour space) straight into the Texture. CMYK (also YCCK, which the library
// delivers as CMYK) is decoded into a row buffer and converted to RGB here. The orientation tag
// of an EXIF block goes into the Texture; the pixels stay as stored.
#include "../log.h"
#include "exif.h"
#include "texture.h"

#include <algorithm>
#include <bit>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace {
// The standard error manager with a way back to the reader: a fatal library error prints
// the library's message and jumps to the recovery point of the running read.
struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf recovery;
};

[[noreturn]] void errorExit(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  std::longjmp(reinterpret_cast<ErrorManager *>(cinfo->err)->recovery, 1);
}

// What the marker reader finds, reached through the decompressor's client data.
struct Markers {
  bool exif_seen = false;
  int orientation = 0;                   // 0: none found
  unsigned char payload[65535 - 2] = {}; // the largest marker payload
};

// Reads an APP1 marker: the first EXIF block is kept for its orientation, everything else is
// skipped, so a file of many markers costs no memory. The stdio source never suspends (at the
// end of the file it supplies an end marker), so the library's suspension path is not needed.
boolean readApp1(j_decompress_ptr cinfo) {
  jpeg_source_mgr *source = cinfo->src;
  auto *markers = static_cast<Markers *>(cinfo->client_data);
  unsigned char length_bytes[2];
  for (unsigned char &byte : length_bytes) {
    if (source->bytes_in_buffer == 0 && !(*source->fill_input_buffer)(cinfo))
      return FALSE;
    byte = *source->next_input_byte++;
    --source->bytes_in_buffer;
  }
  long length = (length_bytes[0] << 8 | length_bytes[1]) - 2;
  if (length <= 0)
    return TRUE;
  if (markers->exif_seen) {
    (*source->skip_input_data)(cinfo, length);
    return TRUE;
  }
  size_t kept = 0;
  while (kept < static_cast<size_t>(length)) {
    if (source->bytes_in_buffer == 0 && !(*source->fill_input_buffer)(cinfo))
      return FALSE;
    size_t take = std::min(source->bytes_in_buffer, static_cast<size_t>(length) - kept);
    std::memcpy(markers->payload + kept, source->next_input_byte, take);
    source->next_input_byte += take;
    source->bytes_in_buffer -= take;
    kept += take;
  }
  markers->exif_seen = kept >= 6 && std::memcmp(markers->payload, "Exif\0\0", 6) == 0;
  if (markers->exif_seen)
    markers->orientation = exifOrientation(markers->payload, kept);
  return TRUE;
}

static_assert(std::endian::native == std::endian::little, "pixels are stored as 32-bit words");

// How the decoded samples of one pixel become red, green and blue.
enum class Samples { Rgb, Gray, Cmyk, InvertedCmyk };

void convertRow(const JSAMPLE *in, unsigned char *out, JDIMENSION width, Samples samples) {
  switch (samples) {
  case Samples::Rgb: // whole pixels a store: the byte order in memory is red, green, blue, alpha
    for (JDIMENSION c = 0; c < width; ++c, in += 3, out += 4) {
      uint32_t pixel = static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
                       static_cast<uint32_t>(in[2]) << 16 | 0xFF000000u;
      std::memcpy(out, &pixel, 4);
    }
    break;
  case Samples::Gray:
    for (JDIMENSION c = 0; c < width; ++c, ++in, out += 4) {
      uint32_t pixel = static_cast<uint32_t>(in[0]) * 0x010101u | 0xFF000000u;
      std::memcpy(out, &pixel, 4);
    }
    break;
  case Samples::InvertedCmyk: // Adobe files store 255 - ink: the colour is c * k / 255
    for (JDIMENSION c = 0; c < width; ++c, in += 4, out += 4) {
      unsigned k = in[3];
      out[0] = static_cast<unsigned char>((in[0] * k + 127) / 255);
      out[1] = static_cast<unsigned char>((in[1] * k + 127) / 255);
      out[2] = static_cast<unsigned char>((in[2] * k + 127) / 255);
      out[3] = 255;
    }
    break;
  case Samples::Cmyk:
    for (JDIMENSION c = 0; c < width; ++c, in += 4, out += 4) {
      unsigned k = 255u - in[3];
      out[0] = static_cast<unsigned char>(((255u - in[0]) * k + 127) / 255);
      out[1] = static_cast<unsigned char>(((255u - in[1]) * k + 127) / 255);
      out[2] = static_cast<unsigned char>(((255u - in[2]) * k + 127) / 255);
      out[3] = 255;
    }
    break;
  }
}

// The conversion for the decompressor's output, or false when it has none.
bool samplesOf(const jpeg_decompress_struct &cinfo, Samples &samples) {
  if (cinfo.output_components == 3 && cinfo.out_color_space != JCS_CMYK) {
    samples = Samples::Rgb;
    return true;
  }
  if (cinfo.output_components == 1) {
    samples = Samples::Gray;
    return true;
  }
  if (cinfo.output_components == 4 && cinfo.out_color_space == JCS_CMYK) {
    samples = cinfo.saw_Adobe_marker ? Samples::InvertedCmyk : Samples::Cmyk;
    return true;
  }
  return false;
}
} // namespace

ReadOutcome read_jpg(const char *path) {
  FILE *file = std::fopen(path, "rb");
  if (!file) {
    logInfo("read_jpg: can't open %s\n", path);
    return readRefused();
  }

  jpeg_decompress_struct cinfo;
  ErrorManager error;
  cinfo.err = jpeg_std_error(&error.pub);
  error.pub.error_exit = errorExit;
  Markers markers;
  // Set on the way and released after a jump back here.
  Texture *volatile texture = nullptr;
  if (setjmp(error.recovery)) {
    freeTexture(texture);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    return readRefused();
  }

  jpeg_create_decompress(&cinfo);
  cinfo.client_data = &markers;
  jpeg_set_marker_processor(&cinfo, JPEG_APP0 + 1, readApp1);
  jpeg_stdio_src(&cinfo, file);
  jpeg_read_header(&cinfo, TRUE);
  const bool direct = cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_RGB ||
                      cinfo.jpeg_color_space == JCS_GRAYSCALE;
  if (direct)
    cinfo.out_color_space = JCS_EXT_RGBA; // alpha bytes of 255
  // The size is checked before decoding starts: a progressive file makes the library keep every
  // coefficient of the picture, up to one and a half times the picture's own size, and that
  // working memory comes out of the same allowance.
  jpeg_calc_output_dimensions(&cinfo);
  if (!textureSizeOk("read_jpg", cinfo.output_width, cinfo.output_height)) {
    logInfo("read_jpg: jpg \"%s\" cannot be loaded\n", path);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    return readRefused();
  }
  const unsigned long long allowance = pictureMemoryLimit();
  const unsigned long long picture_bytes = 4ULL * cinfo.output_width * cinfo.output_height;
  if (allowance != 0)
    cinfo.mem->max_memory_to_use =
        static_cast<long>(allowance > picture_bytes ? allowance - picture_bytes : 1);
  jpeg_start_decompress(&cinfo);

  logInfo("read_jpg: jpg \"%s\" is %dx%d with colormap= %d and output components= %d and actual "
          "number of colors= %d\n",
          path, static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height),
          static_cast<int>(reinterpret_cast<intptr_t>(cinfo.colormap)), cinfo.output_components,
          cinfo.actual_number_of_colors);
  const int row_stride = static_cast<int>(cinfo.output_width) * cinfo.output_components;
  logInfo("read_jpg: row_stride= %d\n", row_stride);

  Samples samples = Samples::Rgb;
  if (!direct && !samplesOf(cinfo, samples)) {
    logInfo("read_jpg: jpg \"%s\" has %d samples a pixel in colour space %d, which cannot be "
            "shown\n",
            path, cinfo.output_components, static_cast<int>(cinfo.out_color_space));
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    return readRefused();
  }
  JSAMPARRAY row =
      direct ? nullptr
             : (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                          static_cast<JDIMENSION>(row_stride), 1);

  texture = newTexture(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height));
  if (!texture) {
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    return readFatal("read_jng: error allocating texture image");
  }
  if (markers.orientation != 0)
    texture->orientation = markers.orientation;
  logInfo("read_jpg: Allocated texture array OK.\n");
  logInfo("read_jpg: output_components= %d \n", cinfo.output_components);
  logInfo("read_jpg: out_color_components= %d \n", cinfo.out_color_components);
  logInfo("read_jpg: tex->height= %d \n", texture->height);
  logInfo("read_jpg: tex->width= %d \n", texture->width);

  const size_t texture_row_bytes = static_cast<size_t>(texture->width) * 4;
  for (int r = 0; r < texture->height; ++r) {
    JSAMPLE *out = texture->pixels + (texture->height - 1 - r) * texture_row_bytes;
    if (direct) {
      if (jpeg_read_scanlines(&cinfo, &out, 1) != 1)
        std::memset(out, 0, texture_row_bytes);
      continue;
    }
    if (jpeg_read_scanlines(&cinfo, row, 1) != 1)
      std::memset(row[0], 0, static_cast<size_t>(row_stride));
    convertRow(row[0], out, cinfo.output_width, samples);
  }
  logInfo("read_jpg: Read image data OK \n");
  jpeg_finish_decompress(&cinfo);
  logInfo("read_jpg: Finish decompression OK.\n");
  jpeg_destroy_decompress(&cinfo);
  std::fclose(file);
  logInfo("read_jpg: Close input file OK.\n");
  return readPicture(texture);
}
