// make_pattern_picture SIZE pyramid|jpeg OUT: a SIZE x SIZE picture that shows where one is at
// every zoom (red and green bands along x and y, 256 of them across; blue, diagonal stripes that
// step every 16 pixels), as a tiled BigTIFF pyramid with JPEG tiles of 256 x 256 or as a JPEG.
// libvips makes the pixels as the writer asks for them, so a picture far larger than memory is made
// in pieces.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vips/vips.h>

int main(int argc, char **argv) {
  if (VIPS_INIT(argv[0]))
    vips_error_exit(nullptr);
  if (argc != 4 || (std::strcmp(argv[2], "pyramid") != 0 && std::strcmp(argv[2], "jpeg") != 0)) {
    std::fprintf(stderr, "usage: make_pattern_picture SIZE pyramid|jpeg OUT\n");
    return 2;
  }
  const int size = std::atoi(argv[1]);
  const double band = size >= 256 ? 256.0 / size : 1.0;
  VipsImage *xy = nullptr, *bands = nullptr, *wrapped = nullptr, *picture = nullptr;
  const double coefficients[] = {band, 0, 0, band, 1.0 / 16, 1.0 / 16};
  VipsImage *matrix = vips_image_new_matrix_from_array(2, 3, coefficients, 6);
  if (vips_xyz(&xy, size, size, nullptr) || vips_recomb(xy, &bands, matrix, nullptr) ||
      vips_remainder_const1(bands, &wrapped, 256, nullptr) ||
      vips_cast_uchar(wrapped, &picture, nullptr))
    vips_error_exit(nullptr);
  int status;
  if (std::strcmp(argv[2], "pyramid") == 0)
    status = vips_tiffsave(picture, argv[3], "tile", TRUE, "pyramid", TRUE, "bigtiff", TRUE,
                           "compression", VIPS_FOREIGN_TIFF_COMPRESSION_JPEG, "Q", 85, "tile_width",
                           256, "tile_height", 256, nullptr);
  else
    status = vips_jpegsave(picture, argv[3], "Q", 85, nullptr);
  if (status)
    vips_error_exit(nullptr);
  g_object_unref(picture);
  g_object_unref(wrapped);
  g_object_unref(bands);
  g_object_unref(xy);
  g_object_unref(matrix);
  return 0;
}
