// PNG reader: libpng decodes every colour type and bit depth to 8-bit RGBA rows, written
// straight into the Texture through a table of row addresses laid out bottom row first.
#include "../log.h"
#include "texture.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <png.h>

namespace {
// The eight bytes of the PNG signature are read here by hand, then announced to libpng with
// png_set_sig_bytes so that it does not look for them again.
constexpr int SIGNATURE_BYTES = 8;

// The transformations that bring one colour type to 8-bit RGBA, each with its log line.
void requestRgba(png_structp png, png_infop info, int bit_depth, int color_type) {
  // In the two colour types that have alpha, a tRNS chunk becomes the alpha byte; otherwise an
  // opaque filler byte is added.
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (color_type == PNG_COLOR_TYPE_GRAY) {
    logInfo("read_png: Color type GRAY converted to 8 bit, rgb, alpha\n");
    // Grey samples of 1, 2 or 4 bits are widened to 8, and 16-bit samples are cut to 8 by
    // png_set_strip_16.
    if (bit_depth < 8)
      png_set_expand_gray_1_2_4_to_8(png);
    if (bit_depth == 16)
      png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    // The 0xff filler after each pixel makes every row 4 bytes a pixel and opaque, which is what
    // the row-size check after the update expects.
    png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  } else if (color_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
    logInfo("read_png: Color type GRAY ALPHA converted to 8 bit, rgb, alpha\n");
    if (bit_depth < 8)
      png_set_expand_gray_1_2_4_to_8(png);
    if (bit_depth == 16)
      png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    if (has_trns)
      png_set_tRNS_to_alpha(png);
    else
      png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  } else if (color_type == PNG_COLOR_TYPE_PALETTE) {
    logInfo("read_png: Color type PALETTE converted to 8 bit, rgb, alpha\n");
    if (bit_depth < 8)
      png_set_expand_gray_1_2_4_to_8(png);
    png_set_palette_to_rgb(png);
    png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  } else if (color_type == PNG_COLOR_TYPE_RGB) {
    logInfo("read_png: Color type RGB converted to 8 bit, rbg, alpha\n");
    if (bit_depth == 16)
      png_set_strip_16(png);
    png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  } else if (color_type == PNG_COLOR_TYPE_RGB_ALPHA) {
    logInfo("read_png: Color type RGBA converted to 8 bit, rgb, alpha\n");
    if (bit_depth == 16)
      png_set_strip_16(png);
    if (has_trns)
      png_set_tRNS_to_alpha(png);
    else
      png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  }
}
} // namespace

// Opens the file and has libpng read the header. It then requests RGBA, checks the size and
// decodes straight into a new texture; any libpng error jumps back to the setjmp point and refuses
// the file.
ReadOutcome read_png(const char *path) {
  FILE *file = std::fopen(path, "rb");
  if (!file)
    return readRefused();

  png_byte signature[SIGNATURE_BYTES] = {};
  size_t got = std::fread(signature, 1, SIGNATURE_BYTES, file);
  if (got < SIGNATURE_BYTES || png_sig_cmp(signature, 0, SIGNATURE_BYTES) != 0)
    logInfo("read_png: Error: File is not png type.");
  logInfo("read_png: Opened png file OK.\n");

  // With no error or warning functions given, libpng's defaults report a problem and longjmp to
  // png_jmpbuf.
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, const_cast<char *>(path), nullptr, nullptr);
  if (!png) {
    std::fclose(file);
    return readRefused();
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::fclose(file);
    return readRefused();
  }
  // end_info is kept only so that png_destroy_read_struct can free it; png_read_end below is given
  // nullptr.
  png_infop end_info = png_create_info_struct(png);
  if (!end_info) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return readRefused();
  }

  // Written after the recovery point is set and needed after a jump back to it.
  Texture *volatile texture = nullptr;
  png_bytep *volatile rows = nullptr;
  // Every libpng error after this point lands here. rows and texture hold whatever was made so
  // far, and the file is refused rather than ending the tile.
  if (setjmp(png_jmpbuf(png))) {
    std::free(rows);
    freeTexture(texture);
    png_destroy_read_struct(&png, &info, &end_info);
    std::fclose(file);
    return readRefused();
  }

  logInfo("read_png: Allocated structs OK.\n");
  png_init_io(png, file);
  png_set_sig_bytes(png, SIGNATURE_BYTES);
  png_read_info(png, info);
  logInfo("read_png: Read file up to image data OK.\n");

  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0, compression = 0, filter = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, &interlace, &compression,
               &filter);
  logInfo("read_png: Queried info structure OK.\n");
  logInfo("read_png: png \"%s\" is %dx%d with bit depth= %d and color type= %d\n", path,
          static_cast<int>(width), static_cast<int>(height), bit_depth, color_type);

  // Samples under 8 bits are unpacked to one byte each.
  if (bit_depth < 8)
    png_set_packing(png);
  if (bit_depth > 8)
    png_set_swap(png);
  requestRgba(png, info, bit_depth, color_type);
  // Interlaced images are assembled by png_read_image; asking for it before the update keeps
  // the library from warning that the caller forgot.
  png_set_interlace_handling(png);
  // After the update, info describes the transformed rows, so png_get_rowbytes reports what the
  // requested transformations produce.
  png_read_update_info(png, info);
  logInfo("read_png: Input transformations OK.\n");

  // A row that is not 4 bytes a pixel after the transformations is refused; for example, a
  // 100-pixel-wide row must be exactly 400 bytes.
  if (!textureSizeOk("read_png", width, height) ||
      png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4) {
    logInfo("read_png: png \"%s\" cannot be loaded\n", path);
    png_destroy_read_struct(&png, &info, &end_info);
    std::fclose(file);
    return readRefused();
  }
  // rows is allocated only when the texture exists, and a null from either gives the fatal
  // allocation outcome rather than a refusal.
  texture = newTexture(static_cast<int>(width), static_cast<int>(height));
  rows = texture ? static_cast<png_bytep *>(std::malloc(sizeof(png_bytep) * height)) : nullptr;
  if (!rows) {
    freeTexture(texture);
    png_destroy_read_struct(&png, &info, &end_info);
    std::fclose(file);
    return readFatal("read_png: error allocating texture image");
  }
  logInfo("read_png: Allocate texture array OK.\n");

  const size_t row_bytes = static_cast<size_t>(width) * 4;
  // Texture rows are stored bottom first while PNG delivers top first: for height 3, file row 0
  // goes to texture row 2 and file row 2 to texture row 0.
  for (png_uint_32 i = 0; i < height; ++i)
    rows[i] = texture->pixels + (height - 1 - i) * row_bytes;
  png_read_image(png, rows);
  logInfo("read_png: Read image OK.\n");
  // rows is reset after freeing, so an error in png_read_end that jumps back does not free it a
  // second time.
  std::free(rows);
  rows = nullptr;

  // Reads the chunks after the image data without keeping them.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, &end_info);
  std::fclose(file);
  logInfo("read_png: Close file OK.\n");
  return readPicture(texture);
}
