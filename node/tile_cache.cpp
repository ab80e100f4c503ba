/*
 * Keeps decoded picture tiles in memory that several processes share. attach lays a header, an
 * array of entries and a page-aligned data area over that memory, and layoutFor cuts the data area
 * into slots for one picture. find, claim and publish each hash a key to one set of entries and
 * work on that set under the process-shared lock. A reader calls find first; when nothing is ready
 * it calls claim, decodes into the slot it is given only on mine, then calls publish, which turns
 * the entry from decoding into ready or bad.
 */
#include "tile_cache.h"

#include <cerrno>
#include <initializer_list>
#include <new>
#include <pthread.h>

// Sits at the start of the shared memory; the clock is read and changed only under the lock.
struct TileCache::Header {
  pthread_mutex_t lock;
  uint64_t clock; // counts draws: an entry's last use
};

// Entry i describes slot i of the data area; with these fields an entry takes 32 bytes.
struct TileCache::Entry {
  uint32_t generation, level, column, row;
  uint64_t last_drawn;
  uint32_t state;
  uint32_t pad;
};

namespace {
// Zero-initialised entries are FREE; DECODING lasts from claim until publish, and READY and BAD
// are what publish leaves.
enum : uint32_t { FREE = 0, DECODING = 1, READY = 2, BAD = 3 };
constexpr size_t PAGE = 4096;

// roundUp(5000, 4096) = 8192, and roundUp(4096, 4096) = 4096.
size_t roundUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

bool sameKey(const TileKey &key, uint32_t generation, uint32_t level, uint32_t column,
             uint32_t row) {
  return key.generation == generation && key.level == level && key.column == column &&
         key.row == row;
}

// The generation is left out of the hash, so the same tile of successive pictures lands in the
// same set, where claim gives up the older generation's entry first.
uint64_t hashKey(const TileKey &key) {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  for (uint32_t part : {key.level, key.column, key.row}) {
    h ^= part;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
  }
  return h;
}
} // namespace

bool TileCache::attach(unsigned char *memory, size_t bytes, bool first) {
  // head always covers room for all MAX_ENTRIES entries, whatever layout is used later (with
  // 32-byte entries, 2 MiB plus the header, rounded to a page); at least one more page must follow
  // it.
  const size_t head = roundUp(sizeof(Header) + sizeof(Entry) * MAX_ENTRIES, PAGE);
  if (!memory || bytes <= head + PAGE)
    return false;
  header_ = reinterpret_cast<Header *>(memory);
  entries_ = reinterpret_cast<Entry *>(memory + sizeof(Header));
  data_ = memory + head;
  data_bytes_ = bytes - head;
  bytes_ = bytes;
  // Only the first user initialises the mutex and clears the entries, because a later
  // initialisation could reset a lock that another process holds.
  if (first) {
    new (header_) Header{};
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    // Robust, so that when an owner dies holding the lock, the next pthread_mutex_lock returns
    // EOWNERDEAD instead of waiting forever.
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&header_->lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
    for (uint32_t i = 0; i < MAX_ENTRIES; ++i)
      new (&entries_[i]) Entry{};
  }
  return true;
}

void TileCache::lock() {
  // A process that ended while holding the lock ends the whole job; its entry stays as it was.
  if (pthread_mutex_lock(&header_->lock) == EOWNERDEAD)
    pthread_mutex_consistent(&header_->lock);
}

void TileCache::unlock() { pthread_mutex_unlock(&header_->lock); }

TileCache::Layout TileCache::layoutFor(size_t slot_bytes) const {
  Layout layout;
  if (!header_ || slot_bytes == 0)
    return layout;
  // 10000-byte tiles, for example, get 10048-byte slots.
  layout.slot_bytes = roundUp(slot_bytes, 64);
  size_t slots = data_bytes_ / layout.slot_bytes;
  if (slots > MAX_ENTRIES)
    slots = MAX_ENTRIES;
  // Trimmed to whole sets, so 40 slots become 32; fewer than 16 slots stay as they are and form
  // one short set.
  if (slots >= static_cast<size_t>(SET_WAYS))
    slots -= slots % SET_WAYS;
  layout.slots = static_cast<uint32_t>(slots);
  return layout;
}

// Below SET_WAYS slots, all slots form one set; otherwise sets = slots / 16 and the set starts at
// (hash % sets) * 16. With 32 slots and an odd hash, first = 16, which is also the set's first
// slot index in the data area.
TileCache::Entry *TileCache::setOf(const Layout &layout, const TileKey &key, uint32_t &ways,
                                   uint32_t &first) {
  if (layout.slots == 0)
    return nullptr;
  ways = layout.slots < static_cast<uint32_t>(SET_WAYS) ? layout.slots : SET_WAYS;
  const uint32_t sets = layout.slots / ways;
  first = static_cast<uint32_t>(hashKey(key) % sets) * ways;
  return entries_ + first;
}

// Stops at the first entry holding the key: an entry still DECODING gives null with bad false, and
// a hit bumps the clock so it is given up last.
const uint32_t *TileCache::find(const Layout &layout, const TileKey &key, bool &bad) {
  bad = false;
  uint32_t ways = 0, first = 0;
  Entry *set = header_ ? setOf(layout, key, ways, first) : nullptr;
  if (!set)
    return nullptr;
  const uint32_t *pixels = nullptr;
  lock();
  for (uint32_t way = 0; way < ways; ++way) {
    Entry &entry = set[way];
    if (!sameKey(key, entry.generation, entry.level, entry.column, entry.row))
      continue;
    if (entry.state == READY) {
      entry.last_drawn = ++header_->clock;
      pixels = reinterpret_cast<const uint32_t *>(data_ + (first + way) * layout.slot_bytes);
    }
    bad = entry.state == BAD;
    break;
  }
  unlock();
  return pixels;
}

// Looking for the key and reserving a victim happen under one lock, so two processes cannot both
// get mine for a key while its entry stands.
TileCache::Claim TileCache::claim(const Layout &layout, const TileKey &key, uint32_t *&pixels) {
  uint32_t ways = 0, first = 0;
  Entry *set = header_ ? setOf(layout, key, ways, first) : nullptr;
  if (!set)
    return Claim::none;
  lock();
  Entry *victim = nullptr;
  uint32_t victim_way = 0;
  for (uint32_t way = 0; way < ways; ++way) {
    Entry &entry = set[way];
    if (sameKey(key, entry.generation, entry.level, entry.column, entry.row) &&
        entry.state != FREE) {
      Claim found = entry.state == READY ? Claim::ready
                    : entry.state == BAD ? Claim::bad
                                         : Claim::busy;
      unlock();
      return found;
    }
    // Entries of earlier pictures and free ones go first, then the least recently drawn.
    const bool stale = entry.generation != key.generation || entry.state == FREE;
    // Age is 0 for stale or free entries and last_drawn + 1 otherwise, so any stale entry beats
    // every live one; on ties the earliest way stays the victim.
    const uint64_t age = stale ? 0 : entry.last_drawn + 1;
    // Only this generation's DECODING entries are spared; when every way is one, victim stays null
    // and the result is none.
    if (!stale && entry.state == DECODING)
      continue;
    if (!victim || age < (victim->generation != key.generation || victim->state == FREE
                              ? 0
                              : victim->last_drawn + 1)) {
      victim = &entry;
      victim_way = way;
    }
  }
  Claim result = Claim::none;
  if (victim) {
    *victim = Entry{key.generation, key.level, key.column, key.row, header_->clock, DECODING, 0};
    pixels = reinterpret_cast<uint32_t *>(data_ + (first + victim_way) * layout.slot_bytes);
    result = Claim::mine;
  }
  unlock();
  return result;
}

// Only an entry still DECODING under the key is finished; if it was given up to a newer picture
// meanwhile, the outcome is dropped.
void TileCache::publish(const Layout &layout, const TileKey &key, bool decoded) {
  uint32_t ways = 0, first = 0;
  Entry *set = header_ ? setOf(layout, key, ways, first) : nullptr;
  if (!set)
    return;
  lock();
  for (uint32_t way = 0; way < ways; ++way) {
    Entry &entry = set[way];
    if (sameKey(key, entry.generation, entry.level, entry.column, entry.row) &&
        entry.state == DECODING) {
      entry.state = decoded ? READY : BAD;
      entry.last_drawn = ++header_->clock;
      break;
    }
  }
  unlock();
}
