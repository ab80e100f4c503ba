// Decoded tiles of a tiled picture, kept in memory that the tiles of a machine share, so that
// each picture tile is decoded once per machine while it stays cached.
//
// The memory holds a small header (a process-shared mutex and a clock) and entries, then the
// slots. A tile's place is found by hashing its key into a set of SET_WAYS entries; a full set
// gives up the entry drawn least recently. Every process that uses one memory lays it out the
// same way for a picture (slots of the picture's largest tile); entries of an earlier picture
// (another generation) count as free. No process frees anything: the memory is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

struct TileKey {
  uint32_t generation; // the load that showed the picture
  uint32_t level;
  uint32_t column;
  uint32_t row;
};

class TileCache {
public:
  static constexpr int SET_WAYS = 16;
  static constexpr uint32_t MAX_ENTRIES = 1u << 16;

  struct Layout {
    size_t slot_bytes = 0;
    uint32_t slots = 0; // entries in use: a multiple of the set size, or fewer than one set
  };

  // Takes `bytes` of shared memory at `memory`; exactly one of its users passes first = true,
  // before the others use it. False when the memory is too small for a header and a tile.
  bool attach(unsigned char *memory, size_t bytes, bool first);
  bool attached() const { return header_ != nullptr; }
  size_t bytes() const { return bytes_; }

  // The layout for tiles of up to `slot_bytes`; no slots when not even one fits.
  Layout layoutFor(size_t slot_bytes) const;

  // The pixels of a decoded tile, marked as drawn now; none when it is not ready. `bad` tells
  // whether the tile is known not to decode.
  const uint32_t *find(const Layout &layout, const TileKey &key, bool &bad);

  // For a reader that wants to decode a tile: `ready` or `bad` (it is done), `busy` (another
  // reader is decoding it), `mine` (an entry is reserved and `pixels` is where it goes; publish
  // it afterwards) or `none` (every entry of its set is being decoded).
  enum class Claim { ready, bad, busy, mine, none };
  Claim claim(const Layout &layout, const TileKey &key, uint32_t *&pixels);
  void publish(const Layout &layout, const TileKey &key, bool decoded);

private:
  struct Header;
  struct Entry;
  void lock();
  void unlock();
  Entry *setOf(const Layout &layout, const TileKey &key, uint32_t &ways, uint32_t &first);

  Header *header_ = nullptr;
  Entry *entries_ = nullptr;
  unsigned char *data_ = nullptr;
  size_t data_bytes_ = 0;
  size_t bytes_ = 0;
};
