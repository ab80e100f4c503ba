// pavix-check: reads an image file exactly as a tile does and can write the decoded picture.
//
//   pavix-check [-m MIB] FILE [-o OUT.pam]
//   pavix-check --pyramid IN OUT.tif
//
// A TIFF with reduced levels (a pyramid) is checked as the tiles read it: its levels are
// printed and every tile of every level is decoded (then, with -o, it is read whole). --pyramid
// writes IN as such a pyramid (a tiled BigTIFF with JPEG tiles). -m refuses pictures larger than
// MIB mebibytes of RGBA, as a tile with that much free memory would, to check files for smaller
// machines than this one. The reader's log lines go to standard error as a tile's would go to its
// log ("P[1]\t..."). Exit status: 0 read, 2 refused (the reader gave none), 255 fatal (a tile ends
// with -1), 1 for the GIF reader's exits (as a tile), 3 for a bad command line or an unwritable
// output.
#include "../log.h"
#include "../settings.h"
#include "pyramid_tools.h"
#include "texture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
constexpr int TILE_RANK = 1;

// PAM with alpha, top row first.
bool writePam(const char *out_path, const Texture &texture) {
  FILE *out = std::fopen(out_path, "wb");
  if (!out)
    return false;
  std::fprintf(out, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
               texture.width, texture.height);
  const size_t row_bytes = static_cast<size_t>(texture.width) * 4;
  bool ok = true;
  for (int y = texture.height - 1; y >= 0 && ok; --y)
    ok = std::fwrite(texture.pixels + static_cast<size_t>(y) * row_bytes, 1, row_bytes, out) ==
         row_bytes;
  return std::fclose(out) == 0 && ok;
}

int usage() {
  std::fprintf(stderr, "usage: pavix-check [-m MIB] FILE [-o OUT.pam]\n"
                       "       pavix-check --pyramid IN OUT.tif\n");
  return 3;
}
} // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--pyramid") == 0) {
    if (argc != 4)
      return usage();
    rank = TILE_RANK;
    log_file = stderr;
    return writePyramid(argv[0], argv[2], argv[3]);
  }
  const char *in_path = nullptr;
  const char *out_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc && !out_path) {
      out_path = argv[++i];
    } else if (std::strcmp(argv[i], "-m") == 0 && i + 1 < argc) {
      char *rest = nullptr;
      unsigned long long mib = std::strtoull(argv[++i], &rest, 10);
      if (*rest != '\0' || mib == 0 || mib > (1ULL << 40))
        return usage();
      setTextureBytesLimit(mib << 20);
    } else if (!in_path && argv[i][0] != '-') {
      in_path = argv[i];
    } else {
      return usage();
    }
  }
  if (!in_path)
    return usage();

  rank = TILE_RANK;
  log_file = stderr;
  if (isTiffPyramid(in_path)) {
    int status = checkPyramid(in_path);
    if (status != 0 || !out_path)
      return status;
  }
  std::string path(in_path); // read_texture lower-cases its argument in place
  Texture *texture = read_texture(path.data());
  if (!texture) {
    std::printf("%s: refused\n", in_path);
    return 2;
  }
  std::printf("%s: %dx%d\n", in_path, texture->width, texture->height);
  int status = 0;
  if (out_path && !writePam(out_path, *texture)) {
    std::fprintf(stderr, "pavix-check: cannot write %s\n", out_path);
    status = 3;
  }
  freeTexture(texture);
  return status;
}
