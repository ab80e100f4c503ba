// The orientation tag of an EXIF block: found in either byte order and wherever the first
// directory lies, and every malformed or cut-short block answered with "none", never a read
// outside the block (AddressSanitizer watches the exact-size copies made here).
#include "readers/exif.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {
using Bytes = std::vector<unsigned char>;

void put16(Bytes &b, size_t at, unsigned v, bool big) {
  b[at] = static_cast<unsigned char>(big ? v >> 8 : v);
  b[at + 1] = static_cast<unsigned char>(big ? v : v >> 8);
}
void put32(Bytes &b, size_t at, uint32_t v, bool big) {
  put16(b, at + (big ? 0 : 2), v >> 16, big);
  put16(b, at + (big ? 2 : 0), v & 0xFFFF, big);
}

struct Entry {
  unsigned tag, type;
  uint32_t count;
  unsigned value;
};

// "Exif\0\0", a TIFF header and one directory of `entries` at `directory` (from the TIFF start).
Bytes exifBlock(bool big, const std::vector<Entry> &entries, uint32_t directory = 8) {
  Bytes b(6 + directory + 2 + entries.size() * 12 + 4, 0);
  std::string signature("Exif\0\0", 6);
  std::copy(signature.begin(), signature.end(), b.begin());
  b[6] = b[7] = big ? 'M' : 'I';
  put16(b, 8, 42, big);
  put32(b, 10, directory, big);
  size_t at = 6 + directory;
  put16(b, at, static_cast<unsigned>(entries.size()), big);
  for (const Entry &e : entries) {
    at += 2;
    put16(b, at, e.tag, big);
    put16(b, at + 2, e.type, big);
    put32(b, at + 4, e.count, big);
    put16(b, at + 8, e.value, big);
    at += 10;
  }
  return b;
}

int orientationOf(const Bytes &block) {
  Bytes exact(block); // a heap copy of exactly this size: a read past it is caught
  return exifOrientation(exact.data(), exact.size());
}

const Entry WIDTH{0x0100, 4, 1, 640}, MAKE{0x010F, 2, 6, 0};

TEST(ExifOrientation, FoundInEitherByteOrderAmongOtherEntries) {
  for (bool big : {false, true})
    for (unsigned value = 1; value <= 8; ++value) {
      EXPECT_EQ(orientationOf(exifBlock(big, {{0x0112, 3, 1, value}})), int(value));
      EXPECT_EQ(orientationOf(exifBlock(big, {WIDTH, MAKE, {0x0112, 3, 1, value}}, 30)), int(value))
          << (big ? "MM" : "II") << " directory at 30";
    }
}

TEST(ExifOrientation, NoneForMalformedBlocks) {
  Bytes good = exifBlock(false, {WIDTH, {0x0112, 3, 1, 6}});
  ASSERT_EQ(orientationOf(good), 6);
  struct Case {
    const char *what;
    Bytes block;
  };
  std::vector<Case> cases = {
      {"no orientation entry", exifBlock(false, {WIDTH, MAKE})},
      {"value 0", exifBlock(false, {{0x0112, 3, 1, 0}})},
      {"value 9", exifBlock(true, {{0x0112, 3, 1, 9}})},
      {"not a SHORT", exifBlock(false, {{0x0112, 4, 1, 6}})},
      {"two values", exifBlock(false, {{0x0112, 3, 2, 6}})},
      {"directory beyond the block", exifBlock(false, {{0x0112, 3, 1, 6}}, 8)},
      {"directory offset near 4 GiB", exifBlock(true, {{0x0112, 3, 1, 6}}, 8)},
      {"empty", {}},
      {"signature only", Bytes{'E', 'x', 'i', 'f', 0, 0}},
      {"XMP, not EXIF", Bytes{'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.',
                              'a', 'd', 'o', 'b', 'e', '.', 'c', 'o', 'm', '/'}},
  };
  put32(cases[5].block, 10, 4000, false);
  put32(cases[6].block, 10, 0xFFFFFFF0u, true);
  Bytes wrong_order = good;
  wrong_order[6] = 'I', wrong_order[7] = 'M';
  cases.push_back({"byte order IM", wrong_order});
  Bytes wrong_magic = good;
  put16(wrong_magic, 8, 43, false);
  cases.push_back({"magic 43", wrong_magic});
  Bytes many_entries = good;
  put16(many_entries, 14, 0xFFFF, false); // entries counted past the end, orientation not first
  many_entries.resize(6 + 8 + 2 + 12);    // cut inside the second entry
  cases.push_back({"entries cut short", many_entries});
  // Cut anywhere: no orientation until the block holds the tag's value, then the value.
  const size_t value_end = 6 + 8 + 2 + 12 + 10;
  for (size_t cut = 0; cut < good.size(); ++cut) {
    Bytes shorter(good.begin(), good.begin() + static_cast<long>(cut));
    EXPECT_EQ(orientationOf(shorter), cut < value_end ? 0 : 6) << "cut at " << cut;
  }
  for (const Case &c : cases)
    EXPECT_EQ(orientationOf(c.block), 0) << c.what;
}
} // namespace
