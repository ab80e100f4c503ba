/*
 * Reads the EXIF orientation from an APP1 payload. It checks the signature, the TIFF byte-order
 * mark and the magic 42, then walks the first directory's 12-byte entries through Tiff, whose
 * reads fail rather than pass the end. It gives the orientation's single SHORT when it is 1 to 8,
 * else 0.
 */
#include "exif.h"

#include <cstdint>
#include <cstring>

namespace {
constexpr unsigned ORIENTATION_TAG = 0x0112;
constexpr unsigned TYPE_SHORT = 3;

// The TIFF structure after the EXIF signature, in its own byte order; every read checked.
struct Tiff {
  const unsigned char *data;
  size_t size;
  bool big_endian;

  bool u16(size_t at, unsigned &value) const {
    // Testing at > size first keeps size - at from wrapping.
    if (at > size || size - at < 2)
      return false;
    value = big_endian ? (data[at] << 8 | data[at + 1]) : (data[at + 1] << 8 | data[at]);
    return true;
  }
  bool u32(size_t at, uint32_t &value) const {
    unsigned high, low;
    // Little-endian words keep their high half at at + 2.
    if (!u16(at + (big_endian ? 0 : 2), high) || !u16(at + (big_endian ? 2 : 0), low))
      return false;
    value = static_cast<uint32_t>(high) << 16 | low;
    return true;
  }
};
} // namespace

int exifOrientation(const unsigned char *data, size_t size) {
  static const unsigned char signature[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (!data || size < sizeof signature + 8 || std::memcmp(data, signature, sizeof signature) != 0)
    return 0;
  Tiff tiff{data + sizeof signature, size - sizeof signature, false};
  if (tiff.data[0] == 'M' && tiff.data[1] == 'M')
    tiff.big_endian = true;
  else if (!(tiff.data[0] == 'I' && tiff.data[1] == 'I'))
    return 0;
  unsigned magic, entries;
  uint32_t directory;
  if (!tiff.u16(2, magic) || magic != 42 || !tiff.u32(4, directory) ||
      !tiff.u16(directory, entries))
    return 0;
  for (unsigned i = 0; i < entries; ++i) {
    // Entries follow the 2-byte count, 12 bytes each: entry 3 of a directory at 8 starts at 8 + 2
    // + 36 = 46.
    size_t entry = static_cast<size_t>(directory) + 2 + static_cast<size_t>(i) * 12;
    unsigned tag, type, value;
    uint32_t count;
    if (!tiff.u16(entry, tag) || !tiff.u16(entry + 2, type) || !tiff.u32(entry + 4, count))
      return 0;
    if (tag != ORIENTATION_TAG)
      continue;
    // One SHORT, kept in the first two bytes of the value field.
    if (type != TYPE_SHORT || count != 1 || !tiff.u16(entry + 8, value))
      return 0;
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
  }
  return 0;
}
