// The pyramid writer: libvips reads the picture (in pieces, where its loader allows) and writes
// the levels, each half the one above, as a tiled BigTIFF with JPEG tiles; the same as
//   vips tiffsave IN OUT.tif --tile --pyramid --bigtiff --compression jpeg --Q 85
//        --tile-width 256 --tile-height 256
// A picture libvips cannot read is read by the wall's own reader and handed over from memory.
#include "pyramid_tools.h"
#include "texture.h"

#include <cstdio>
#include <string>
#include <vips/vips.h>

namespace {
constexpr int TILE_SIDE = 256;
constexpr int JPEG_QUALITY = 85;

int failed(const char *what) {
  std::fprintf(stderr, "pavix-check: %s: %s\n", what, vips_error_buffer());
  vips_error_clear();
  return 3;
}

// The picture with its rows top first, as libvips has them, from a Texture (bottom row first).
VipsImage *fromTexture(Texture *texture) {
  VipsImage *stored = vips_image_new_from_memory(
      texture->pixels, static_cast<size_t>(texture->width) * texture->height * 4, texture->width,
      texture->height, 4, VIPS_FORMAT_UCHAR);
  if (!stored)
    return nullptr;
  VipsImage *upright = nullptr;
  int status = vips_flip(stored, &upright, VIPS_DIRECTION_VERTICAL, nullptr);
  g_object_unref(stored);
  return status == 0 ? upright : nullptr;
}
} // namespace

int writePyramid(const char *program, const char *in, const char *out) {
  if (VIPS_INIT(program))
    return failed("libvips cannot start");
  Texture *texture = nullptr;
  VipsImage *image = vips_image_new_from_file(in, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!image) {
    vips_error_clear();
    std::string path(in); // read_texture lower-cases its argument
    texture = read_texture(path.data());
    if (!texture) {
      std::fprintf(stderr, "pavix-check: %s cannot be read\n", in);
      return 3;
    }
    image = fromTexture(texture);
    if (!image) {
      freeTexture(texture);
      return failed("the picture cannot be handed to libvips");
    }
  }
  int status = vips_tiffsave(image, out, "tile", TRUE, "pyramid", TRUE, "bigtiff", TRUE,
                             "compression", VIPS_FOREIGN_TIFF_COMPRESSION_JPEG, "Q", JPEG_QUALITY,
                             "tile_width", TILE_SIDE, "tile_height", TILE_SIDE, nullptr);
  g_object_unref(image);
  freeTexture(texture);
  if (status != 0)
    return failed(out);
  std::printf("%s: written\n", out);
  return 0;
}
