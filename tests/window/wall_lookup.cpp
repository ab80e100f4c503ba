// Prints the wall mapping's lookup of one tile, for tests that build the expected picture of a
// window from a picture's pixels:
//   wall_lookup GW GH COLUMN ROW W H ZOOM PAN_X PAN_Y PICTURE_W PICTURE_H ORIENTATION
//               BEZEL_W BEZEL_H FIT ORIENT
// (FIT stretch|keep, ORIENT 0|1). Two lines: the offset of each window column, bottom-up the
// offset of each window row, in pixels of the stored picture (bottom row first); -1 is black.
#include "../../node/wall_mapping.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
  if (argc != 17) {
    std::fprintf(stderr, "usage: wall_lookup GW GH COLUMN ROW W H ZOOM PAN_X PAN_Y PICTURE_W "
                         "PICTURE_H ORIENTATION BEZEL_W BEZEL_H FIT ORIENT\n");
    return 2;
  }
  auto number = [&](int i) { return std::atoi(argv[i]); };
  auto real = [&](int i) { return std::strtod(argv[i], nullptr); };
  TileView view{number(1), number(2), number(3), number(4), number(5),
                number(6), real(7),   real(8),   real(9)};
  DisplaySettings settings;
  if (!parseBezel((std::string(argv[13]) + " " + argv[14]).c_str(), settings.bezel_width,
                  settings.bezel_height) ||
      !parseFit(argv[15], settings.keep) || !parseOrient(argv[16], settings.orient)) {
    std::fprintf(stderr, "wall_lookup: bad settings\n");
    return 2;
  }
  TileLookup lookup;
  mapTile(view, settings, PictureSize{number(10), number(11), number(12)}, lookup);
  for (int64_t offset : lookup.columns)
    std::printf("%lld ", static_cast<long long>(offset));
  std::printf("\n");
  for (int64_t offset : lookup.rows)
    std::printf("%lld ", static_cast<long long>(offset));
  std::printf("\n");
  return 0;
}
