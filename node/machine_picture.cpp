#include "machine_picture.h"

#include "image_buffer.h"
#include "log.h"
#include "quiet_wait.h"
#include "readers/texture.h"
#include "shutdown.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace {
// The reading tile is rank 0 of its machine's communicator; the others follow its reports.
MPI_Comm machine = MPI_COMM_NULL;
int machine_rank = 0;
int machine_size = 1;
std::thread::id command_thread;

constexpr int TAG_REPORT = 1; // reader to the others: a step of the load
// How long the tiles of a machine that end together wait for each other; one that hangs is
// not waited for.
constexpr double ENDING_LIMIT_SECONDS = 10.0;

// A step of a load as the reading tile reports it; the reader's log lines since the last
// report follow the header as records: one LogKind byte, the text, a terminating zero.
enum class Step : int {
  allocate,      // the picture's memory is made now, by all tiles of the machine together
  shown,         // the picture is read: it becomes the image buffer
  refused,       // the reader gave none: the previous picture stays
  ended,         // the reader ended the process through end (status)
  ended_at_once, // the reader ended the process at once (status)
};
struct Header {
  Step step;
  int status;
  int width;
  int height;
  long long bytes;
};

// A picture's memory as this tile maps it. The one on show, and those made during a load.
struct SharedPicture {
  MPI_Win window;
  unsigned char *pixels;
  bool made_in_this_load;
};
std::vector<SharedPicture> pictures;

// The reading tile, while its reader runs: log records collected for the others.
std::atomic<bool> reading{false};
std::string records;
bool fatal_collected = false;
// A following tile that ends on the reader's report, as it ends.
bool ending_with_reader = false;

void collect(LogKind kind, const char *message) {
  // Only the reader's own lines: the window thread logs too.
  if (!reading || fatal_collected || std::this_thread::get_id() != command_thread)
    return;
  records += static_cast<char>(kind);
  records += message;
  records += '\0';
  fatal_collected = kind == LogKind::fatal;
}

void report(const Header &header) {
  std::string message(reinterpret_cast<const char *>(&header), sizeof header);
  message += records;
  records.clear();
  for (int other = 1; other < machine_size; ++other)
    MPI_Send(message.data(), static_cast<int>(message.size()), MPI_CHAR, other, TAG_REPORT,
             machine);
}

std::string nextReport() {
  MPI_Status status;
  waitQuietly([&status] {
    int arrived = 0;
    MPI_Iprobe(0, TAG_REPORT, machine, &arrived, &status);
    return arrived != 0;
  });
  int size = 0;
  MPI_Get_count(&status, MPI_CHAR, &size);
  std::string message(static_cast<size_t>(size), '\0');
  MPI_Recv(message.data(), size, MPI_CHAR, 0, TAG_REPORT, machine, MPI_STATUS_IGNORE);
  return message;
}

// The machine's tiles make a picture's memory together: the reader's share holds it all.
unsigned char *joinAllocation(long long bytes) {
  MPI_Win window;
  unsigned char *pixels = nullptr;
  MPI_Aint here = machine_rank == 0 ? static_cast<MPI_Aint>(bytes) : 0;
  if (MPI_Win_allocate_shared(here, 1, MPI_INFO_NULL, machine, &pixels, &window) != MPI_SUCCESS)
    return nullptr;
  MPI_Aint size = 0;
  int unit = 0;
  MPI_Win_shared_query(window, 0, &size, &unit, &pixels);
  pictures.push_back({window, pixels, true});
  if (machine_rank == 0) {
    // The reader writes every byte once: the kernel provides the pages in one go rather than
    // in a fault each (advice; an older kernel just faults them in as they are written).
    madvise(pixels, static_cast<size_t>(bytes), MADV_POPULATE_WRITE);
  }
  return pixels;
}

// newTexture on the reading tile. A fresh window's memory is a new segment, zeroed by the
// kernel, as newTexture promises.
unsigned char *allocateShared(size_t bytes) {
  if (!reading)
    return nullptr;
  report({Step::allocate, 0, 0, 0, static_cast<long long>(bytes)});
  return joinAllocation(static_cast<long long>(bytes));
}

void freeWindow(size_t index) {
  MPI_Win_free(&pictures[index].window);
  pictures.erase(pictures.begin() + static_cast<std::ptrdiff_t>(index));
}

// freePixels: a picture no longer shown, freed by all tiles together (prepareImage runs on
// every tile of the machine). A reader that drops its picture on the way to a refusal leaves
// it to the end of the load, when the others free it too.
void releaseShared(unsigned char *pixels) {
  for (size_t i = 0; i < pictures.size(); ++i) {
    if (pictures[i].pixels != pixels)
      continue;
    if (!reading)
      freeWindow(i);
    return;
  }
}

const PictureMemory shared_memory{allocateShared, releaseShared};

// Frees the memory made during the load except `keep`, in the order it was made (the same on
// every tile), and makes `keep` the picture that stays.
void finishLoad(const unsigned char *keep) {
  for (size_t i = pictures.size(); i-- > 0;) {
    if (!pictures[i].made_in_this_load)
      continue;
    if (pictures[i].pixels == keep)
      pictures[i].made_in_this_load = false;
    else
      freeWindow(i);
  }
}

void readForMachine(char *path) {
  records.clear();
  fatal_collected = false;
  reading = true;
  Texture *texture = read_texture(path);
  reading = false;
  if (texture)
    report({Step::shown, 0, texture->width, texture->height, 0});
  else
    report({Step::refused, 0, 0, 0, 0});
  finishLoad(texture ? texture->pixels : nullptr);
  loaded_texture = texture;
  prepareImage();
}

// Writes the reader's records as this tile's own; gives the fatal message, if any.
std::string replay(const std::string &message) {
  std::string fatal;
  for (size_t at = sizeof(Header); at < message.size();) {
    auto kind = static_cast<LogKind>(message[at]);
    const char *text = message.c_str() + at + 1;
    at += 2 + std::strlen(text);
    if (kind == LogKind::info)
      logInfo("%s", text);
    else if (kind == LogKind::error)
      logError("%s", text);
    else
      fatal = text;
  }
  return fatal;
}

void followReader() {
  for (;;) {
    std::string message = nextReport();
    if (message.size() < sizeof(Header))
      logFatal("machinePictureLoad: a report of %zu bytes from the reading tile\n", message.size());
    Header header;
    std::memcpy(&header, message.data(), sizeof header);
    std::string fatal = replay(message);
    switch (header.step) {
    case Step::allocate:
      joinAllocation(header.bytes);
      break;
    case Step::shown: {
      unsigned char *pixels = nullptr;
      for (const SharedPicture &picture : pictures)
        if (picture.made_in_this_load)
          pixels = picture.pixels;
      finishLoad(pixels);
      // The record as the reader's newTexture makes it; prepareImage releases it.
      auto *texture = static_cast<Texture *>(std::malloc(sizeof(Texture)));
      if (!texture || !pixels)
        logFatal("machinePictureLoad: the picture's memory is not at hand\n");
      *texture = Texture{pixels, header.width, header.height};
      loaded_texture = texture;
      prepareImage();
      return;
    }
    case Step::refused:
      finishLoad(nullptr);
      return;
    case Step::ended:
      ending_with_reader = true;
      if (!fatal.empty())
        logFatal("%s", fatal.c_str());
      end(header.status);
    case Step::ended_at_once:
      ending_with_reader = true;
      endAtOnce(header.status);
    default:
      logFatal("machinePictureLoad: an unknown report from the reading tile\n");
    }
  }
}
} // namespace

void machinePictureStart(MPI_Comm tiles) {
  command_thread = std::this_thread::get_id();
  int tile = 0;
  MPI_Comm_rank(tiles, &tile);
  MPI_Comm_split_type(tiles, MPI_COMM_TYPE_SHARED, tile, MPI_INFO_NULL, &machine);
  MPI_Comm_set_errhandler(machine, MPI_ERRORS_RETURN);
  MPI_Comm_rank(machine, &machine_rank);
  MPI_Comm_size(machine, &machine_size);
  logSetListener(collect);
  setPictureMemory(&shared_memory);
}

void machinePictureLoad(char *path) {
  if (machine_rank == 0)
    readForMachine(path);
  else
    followReader();
}

void machinePictureEnding(int status, bool at_once) {
  if (machine == MPI_COMM_NULL || std::this_thread::get_id() != command_thread)
    return;
  if (reading) {
    reading = false;
    report({at_once ? Step::ended_at_once : Step::ended, status, 0, 0, 0});
  } else if (!ending_with_reader) {
    return;
  }
  // The first process of the job to end makes the launcher end all the others: the machine's
  // tiles leave together, once each has written what it had to say. They meet without spinning
  // first, then in a plain barrier, which lets them all go within moments of each other.
  MPI_Request together;
  MPI_Ibarrier(machine, &together);
  bool met = waitQuietly(
      [&together] {
        int all = 0;
        MPI_Test(&together, &all, MPI_STATUS_IGNORE);
        return all != 0;
      },
      ENDING_LIMIT_SECONDS);
  if (met)
    MPI_Barrier(machine);
}
