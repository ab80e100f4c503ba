#include "pyramid.h"

#include "log.h"
#include "pyramid_draw.h"
#include "pyramid_window.h"
#include "quiet_wait.h"
#include "readers/memory_allowance.h"
#include "settings.h"
#include "window.h"
#include "window_size.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace {
constexpr unsigned long long DEFAULT_CACHE_BYTES = 1ULL << 30;
// How long a tile waits for a tile another tile of its machine decodes, at a load.
constexpr double FIRST_TILE_WAIT_SECONDS = 10.0;

MPI_Comm machine = MPI_COMM_NULL;
MPI_Win cache_window = MPI_WIN_NULL;
TileCache cache;
uint32_t loads = 0; // every tile counts every load alike: the generation of a picture's tiles

// What the window thread last drew with: the command thread lays the first picture out for it.
std::mutex seen_lock;
TileView seen_view{};
DisplaySettings seen_settings;
bool seen = false;

std::mutex shown_lock;
std::shared_ptr<const PyramidPicture> shown; // none: no pyramid on show
double zoom_bound = 10.0;

// The background reader of one pyramid: decodes the tiles the last redraw asked for.
class Reader {
public:
  void start(std::shared_ptr<const PyramidPicture> picture, std::unique_ptr<TiffFile> file) {
    std::lock_guard<std::mutex> lock(lock_);
    generation_ = picture->generation;
    picture_ = std::move(picture);
    file_ = std::move(file);
    stop_ = false;
    wanted_.clear();
    next_ = 0;
    thread_ = std::thread([this] { run(); });
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
      thread_.join();
    std::lock_guard<std::mutex> lock(lock_);
    generation_ = 0;
    file_.reset();
    picture_.reset();
  }

  // The tiles a redraw lacks: they replace what was asked before (a new view abandons the
  // reading that only the old one needed).
  void want(uint32_t generation, const std::vector<WantedTile> &tiles) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (generation != generation_ || tiles == wanted_)
        return;
      wanted_ = tiles;
      next_ = 0;
    }
    wake_.notify_all();
  }

private:
  void run() {
    std::vector<uint32_t> scratch;
    std::vector<WantedTile> waiting; // being decoded by another tile of the machine
    for (;;) {
      WantedTile tile{};
      {
        std::unique_lock<std::mutex> lock(lock_);
        wake_.wait_for(lock, std::chrono::milliseconds(waiting.empty() ? 1000 : 2),
                       [this] { return stop_ || next_ < wanted_.size(); });
        if (stop_)
          return;
        if (next_ >= wanted_.size()) {
          lock.unlock();
          checkWaiting(waiting);
          continue;
        }
        tile = wanted_[next_++];
      }
      decodeOne(tile, waiting);
    }
  }

  void checkWaiting(std::vector<WantedTile> &waiting) {
    bool arrived = false;
    for (size_t i = 0; i < waiting.size();) {
      TileKey key{picture_->generation, waiting[i].level, waiting[i].column, waiting[i].row};
      uint32_t *pixels = nullptr;
      TileCache::Claim claim = cache.claim(picture_->layout, key, pixels);
      if (claim == TileCache::Claim::busy || claim == TileCache::Claim::none) {
        ++i;
        continue;
      }
      if (claim == TileCache::Claim::mine) // its reader gave it up: decode it here
        fill(waiting[i], key, pixels);
      arrived = true;
      waiting.erase(waiting.begin() + static_cast<long>(i));
    }
    if (arrived)
      requestRedisplay();
  }

  void decodeOne(const WantedTile &tile, std::vector<WantedTile> &waiting) {
    TileKey key{picture_->generation, tile.level, tile.column, tile.row};
    uint32_t *pixels = nullptr;
    switch (cache.claim(picture_->layout, key, pixels)) {
    case TileCache::Claim::mine:
      fill(tile, key, pixels);
      requestRedisplay();
      break;
    case TileCache::Claim::busy:
    case TileCache::Claim::none:
      if (std::find(waiting.begin(), waiting.end(), tile) == waiting.end())
        waiting.push_back(tile);
      break;
    default:
      requestRedisplay();
      break;
    }
  }

  void fill(const WantedTile &tile, const TileKey &key, uint32_t *pixels) {
    std::string reason;
    bool decoded =
        file_->decode(picture_->levels[tile.level], tile.column, tile.row, pixels, reason);
    if (!decoded)
      logInfo("pyramid: level %u tile %u,%u is drawn black: %s\n", tile.level, tile.column,
              tile.row, reason.c_str());
    cache.publish(picture_->layout, key, decoded);
  }

  std::shared_ptr<const PyramidPicture> picture_;
  std::unique_ptr<TiffFile> file_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<WantedTile> wanted_;
  size_t next_ = 0;
  bool stop_ = false;
  uint32_t generation_ = 0; // of the picture read; 0 while stopped
};

// Never destroyed: the process may end while the reader works.
Reader &reader = *new Reader;

unsigned long long cacheBytes() {
  unsigned long long bytes = DEFAULT_CACHE_BYTES;
  if (const char *mib = std::getenv("PAVIX_TILE_CACHE_MIB")) {
    char *rest = nullptr;
    unsigned long long value = std::strtoull(mib, &rest, 10);
    if (rest != mib && *rest == '\0' && value > 0 && value < (1ULL << 30))
      bytes = value << 20;
    else
      logInfo("pyramidStart: PAVIX_TILE_CACHE_MIB=%s is not a number of mebibytes\n", mib);
  }
  unsigned long long allowance = machineMemoryAllowance();
  if (allowance != 0 && bytes > allowance / 4)
    bytes = allowance / 4;
  struct statvfs shm;
  if (statvfs("/dev/shm", &shm) == 0) {
    unsigned long long room = static_cast<unsigned long long>(shm.f_bavail) * shm.f_frsize / 2;
    if (bytes > room)
      bytes = room;
  }
  return bytes & ~((2ULL << 20) - 1);
}

void machineBarrier() {
  MPI_Request request;
  MPI_Ibarrier(machine, &request);
  waitQuietly([&request] {
    int done = 0;
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    return done != 0;
  });
}

bool endsWithTiff(const char *path) {
  std::string lower(path);
  for (char &c : lower)
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.find(".tif") != std::string::npos;
}

// A load's view of this tile's window (zoom 1, no pan) and the display settings: the window's
// size and the settings the window thread last drew with, or the window's size and the default
// settings before its first frame.
struct LoadView {
  TileView view;
  DisplaySettings settings;
};

LoadView loadView() {
  const WindowSize size = windowSize();
  LoadView load{
      TileView{grid_width, grid_height, coord[0], coord[1], size.width, size.height, 1.0, 0.0, 0.0},
      DisplaySettings{}};
  std::lock_guard<std::mutex> lock(seen_lock);
  if (seen) {
    load.view.width = seen_view.width;
    load.view.height = seen_view.height;
    load.settings = seen_settings;
  }
  return load;
}

// The coarsest level's tiles under this tile's window at the load's view, decoded before the
// picture goes on show (tiles another tile of the machine decodes are waited for).
void decodeFirstTiles(const PyramidPicture &picture, TiffFile &file) {
  const LoadView load = loadView();
  std::vector<uint32_t> frame;
  std::vector<WantedTile> wanted;
  const int coarsest = static_cast<int>(picture.levels.size()) - 1;
  buildPyramidFrame(load.view, load.settings, picture, cache, frame, wanted, coarsest);
  std::string reason;
  for (const WantedTile &tile : wanted) {
    TileKey key{picture.generation, tile.level, tile.column, tile.row};
    uint32_t *pixels = nullptr;
    TileCache::Claim claim = TileCache::Claim::busy;
    waitQuietly(
        [&] {
          claim = cache.claim(picture.layout, key, pixels);
          return claim != TileCache::Claim::busy && claim != TileCache::Claim::none;
        },
        FIRST_TILE_WAIT_SECONDS);
    if (claim != TileCache::Claim::mine)
      continue;
    bool decoded = file.decode(picture.levels[tile.level], tile.column, tile.row, pixels, reason);
    if (!decoded)
      logInfo("pyramid: level %u tile %u,%u is drawn black: %s\n", tile.level, tile.column,
              tile.row, reason.c_str());
    cache.publish(picture.layout, key, decoded);
  }
}

} // namespace

namespace {
bool pyramidFrame(const TileView &view, const DisplaySettings &settings,
                  std::vector<uint32_t> &frame);
}

void pyramidStart(MPI_Comm tiles) {
  setPyramidFrameSource(pyramidFrame);
  int tile = 0;
  MPI_Comm_rank(tiles, &tile);
  MPI_Comm_split_type(tiles, MPI_COMM_TYPE_SHARED, tile, MPI_INFO_NULL, &machine);
  MPI_Comm_set_errhandler(machine, MPI_ERRORS_RETURN);
  int machine_rank = 0;
  MPI_Comm_rank(machine, &machine_rank);
  unsigned long long bytes = machine_rank == 0 ? cacheBytes() : 0;
  MPI_Bcast(&bytes, 1, MPI_UNSIGNED_LONG_LONG, 0, machine);
  unsigned char *memory = nullptr;
  MPI_Aint here = machine_rank == 0 ? static_cast<MPI_Aint>(bytes) : 0;
  if (bytes > 0 && MPI_Win_allocate_shared(here, 1, MPI_INFO_NULL, machine, &memory,
                                           &cache_window) == MPI_SUCCESS) {
    MPI_Aint size = 0;
    int unit = 0;
    MPI_Win_shared_query(cache_window, 0, &size, &unit, &memory);
    if (machine_rank == 0)
      cache.attach(memory, static_cast<size_t>(bytes), true);
    MPI_Barrier(machine);
    if (machine_rank != 0)
      cache.attach(memory, static_cast<size_t>(bytes), false);
  }
  // Pictures that need no cache log nothing new; its absence is worth a line.
  if (!cache.attached())
    logInfo("pyramidStart: no tile cache on this machine: pyramids are read whole\n");
}

namespace {
// The pyramid in `path` as this machine's tiles can show it, or none (read whole instead).
std::shared_ptr<PyramidPicture> openPyramid(const char *path, std::unique_ptr<TiffFile> &file) {
  if (!endsWithTiff(path) || !cache.attached())
    return nullptr;
  file = std::make_unique<TiffFile>();
  std::string reason;
  if (!file->open(path, reason) || file->levels().size() < 2)
    return nullptr; // the reader reads it whole, or says why not
  auto picture = std::make_shared<PyramidPicture>();
  picture->levels = file->levels();
  picture->orientation = picture->levels[0].orientation;
  picture->generation = loads;
  const TiffLevel &full = picture->levels[0];
  size_t largest = 0;
  for (const TiffLevel &level : picture->levels)
    largest = std::max(largest, static_cast<size_t>(level.tile_width) * level.tile_height * 4);
  picture->layout = cache.layoutFor(largest);
  logInfo("read_tif: tiff \"%s\" is %lldx%lld with %d samples a pixel, compression %d, tiled, "
          "%zu levels\n",
          path, static_cast<long long>(full.width), static_cast<long long>(full.height),
          full.samples, full.compression, picture->levels.size());
  if (full.width > INT32_MAX || full.height > INT32_MAX || picture->layout.slots == 0) {
    logInfo("read_tif: tiff \"%s\" is not shown level by level: %s\n", path,
            picture->layout.slots == 0 ? "its tiles do not fit in the tile cache"
                                       : "the picture is too large");
    return nullptr;
  }
  return picture;
}
} // namespace

PyramidLoad pyramidLoad(const char *path, int &width, int &height) {
  ++loads;
  if (machine == MPI_COMM_NULL)
    return PyramidLoad::not_pyramid;
  std::unique_ptr<TiffFile> file;
  std::shared_ptr<PyramidPicture> picture = openPyramid(path, file);
  // A new pyramid's tiles may take the cache's memory laid out anew: the reading for the
  // previous one stops on every tile of the machine first. Otherwise it goes on until a whole
  // picture replaces it (every tile of a machine decides alike; each meets the others once).
  if (picture)
    reader.stop();
  machineBarrier();
  if (!picture)
    return PyramidLoad::not_pyramid;
  const TiffLevel &full = picture->levels[0];
  logInfo("read_tif: shown level by level from a cache of %u tiles (%zu MiB, shared by the tiles "
          "of this machine)\n",
          picture->layout.slots, cache.bytes() >> 20);
  decodeFirstTiles(*picture, *file);
  logInfo("pyramid: first picture from level %zu\n", picture->levels.size() - 1);
  const LoadView load = loadView();
  {
    std::lock_guard<std::mutex> lock(shown_lock);
    shown = picture;
    zoom_bound = pyramidZoomLimit(load.view, load.settings, *picture);
  }
  reader.start(picture, std::move(file));
  width = static_cast<int>(full.width);
  height = static_cast<int>(full.height);
  return PyramidLoad::shown;
}

void pyramidForget() {
  reader.stop();
  std::lock_guard<std::mutex> lock(shown_lock);
  shown.reset();
  zoom_bound = 10.0;
}

bool pyramidShown() {
  std::lock_guard<std::mutex> lock(shown_lock);
  return shown != nullptr;
}

double pyramidZoomBound() {
  std::lock_guard<std::mutex> lock(shown_lock);
  return zoom_bound;
}

namespace {
bool pyramidFrame(const TileView &view, const DisplaySettings &settings,
                  std::vector<uint32_t> &frame) {
  {
    std::lock_guard<std::mutex> lock(seen_lock);
    seen_view = view;
    seen_settings = settings;
    seen = true;
  }
  std::shared_ptr<const PyramidPicture> picture;
  {
    std::lock_guard<std::mutex> lock(shown_lock);
    picture = shown;
  }
  if (!picture)
    return false;
  static std::vector<WantedTile> wanted;
  buildPyramidFrame(view, settings, *picture, cache, frame, wanted);
  reader.want(picture->generation, wanted);
  return true;
}
} // namespace
