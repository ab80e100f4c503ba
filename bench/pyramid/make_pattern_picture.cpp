// make_pattern_picture SIZE pyramid|jpeg OUT: a SIZE x SIZE picture (a multiple of 256) that shows
// where one is at every zoom: red and green step along x and y in 256 bands across the picture,
// blue is a checker of 16-pixel squares with a cross every 256 pixels. libvips enlarges the bands
// and repeats the checker as the writer asks for pixels, so a picture far larger than memory is
// made in pieces and fast (the JPEG encoding is most of the time). Written as a tiled BigTIFF
// pyramid with JPEG tiles of 256 x 256, or as a JPEG.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <vips/vips.h>

int main(int argc, char **argv) {
  if (VIPS_INIT(argv[0]))
    vips_error_exit(nullptr);
  const int size = argc == 4 ? std::atoi(argv[1]) : 0;
  if (size < 256 || size % 256 != 0 ||
      (std::strcmp(argv[2], "pyramid") != 0 && std::strcmp(argv[2], "jpeg") != 0)) {
    std::fprintf(stderr, "usage: make_pattern_picture SIZE pyramid|jpeg OUT\n");
    return 2;
  }
  static std::vector<unsigned char> bands(256 * 256 * 2), checker(256 * 256);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      bands[(y * 256 + x) * 2] = static_cast<unsigned char>(x);
      bands[(y * 256 + x) * 2 + 1] = static_cast<unsigned char>(y);
      bool cross = x < 2 || y < 2;
      checker[y * 256 + x] = cross ? 255 : ((x / 16 + y / 16) % 2 ? 200 : 40);
    }
  }
  VipsImage *coarse =
      vips_image_new_from_memory(bands.data(), bands.size(), 256, 256, 2, VIPS_FORMAT_UCHAR);
  VipsImage *fine =
      vips_image_new_from_memory(checker.data(), checker.size(), 256, 256, 1, VIPS_FORMAT_UCHAR);
  VipsImage *enlarged = nullptr, *repeated = nullptr, *picture = nullptr;
  if (!coarse || !fine || vips_zoom(coarse, &enlarged, size / 256, size / 256, nullptr) ||
      vips_replicate(fine, &repeated, size / 256, size / 256, nullptr) ||
      vips_bandjoin2(enlarged, repeated, &picture, nullptr))
    vips_error_exit(nullptr);
  picture->Type = VIPS_INTERPRETATION_sRGB;
  int status;
  if (std::strcmp(argv[2], "pyramid") == 0)
    status = vips_tiffsave(picture, argv[3], "tile", TRUE, "pyramid", TRUE, "bigtiff", TRUE,
                           "compression", VIPS_FOREIGN_TIFF_COMPRESSION_JPEG, "Q", 85, "tile_width",
                           256, "tile_height", 256, nullptr);
  else
    status = vips_jpegsave(picture, argv[3], "Q", 85, nullptr);
  if (status)
    vips_error_exit(nullptr);
  for (VipsImage *image : {picture, repeated, enlarged, fine, coarse})
    g_object_unref(image);
  return 0;
}
