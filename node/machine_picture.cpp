#include "machine_picture.h"

#include "log.h"
#include "quiet_wait.h"
#include "readers/texture.h"
#include "shutdown.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// The reading tile is rank 0 of its machine's communicator; the others follow its reports.
MPI_Comm machine = MPI_COMM_NULL;
int machine_rank = 0;
int machine_size = 1;
std::thread::id command_thread;

constexpr int TAG_REPORT = 1; // reader to the others: how a load went
constexpr int TAG_LET_GO = 2; // the others to the reader: the previous picture is not drawn
// How long the tiles of a machine that end together wait for each other; one that hangs is
// not waited for.
constexpr double ENDING_LIMIT_SECONDS = 10.0;

// The pictures' memory: one MPI shared-memory window per machine, made once at start-up,
// since MPI's collective calls are slow on a machine with more tiles than cores. It has two
// slots, each as large as the largest picture a load admits (half of the machine's memory):
// the picture on show in one, the next one read into the other. A slot no longer used gives
// its pages back to the system, which also leaves it zeroed for the next picture.
MPI_Win window = MPI_WIN_NULL;
unsigned char *slots = nullptr; // this tile's mapping of the window
size_t slot_size = 0;
int shown_slot = -1;          // the image buffer's slot; -1 before the first picture
size_t slot_used[2] = {0, 0}; // bytes written in each slot (reading tile)
bool slot_dropped = false;    // the reader dropped the picture it was reading

// How a load went, as the reading tile reports it; the reader's log lines follow the header
// as records: one LogKind byte, the text, a terminating zero.
enum class Outcome : int {
  shown,         // the picture is read: it becomes the image buffer
  refused,       // the reader gave none: the previous picture stays
  ended,         // the reader's outcome ends the tile in order (status, its fatal line)
  ended_at_once, // the reader's outcome ends the tile at once (status)
};
struct Header {
  Outcome outcome;
  int status;
  int slot;
  int width;
  int height;
  int orientation;
};

// The reading tile, while its reader runs: log records collected for the others.
std::atomic<bool> reading{false};
std::string records;
bool fatal_collected = false;
// Every tile of the machine that ends on the reader's outcome, as it ends.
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

unsigned char *slotPixels(int slot) { return slots + static_cast<size_t>(slot) * slot_size; }

// The reading tile gives a slot's pages back (they read as zeros afterwards).
void emptySlot(int slot) {
  if (slot_used[slot] != 0)
    madvise(slotPixels(slot), slot_used[slot], MADV_REMOVE);
  slot_used[slot] = 0;
}

// The reading tile provides a new picture's pages on a thread of its own while the reader
// decodes into them, from the end of the picture on, where the readers start (their first
// row is the picture's top row, stored last). Page by page, faulting them in as the reader
// writes takes a good part of a fast decode; the other tiles are idle meanwhile.
std::thread provider;
std::atomic<bool> providing{false};

void providePages(unsigned char *pixels, size_t bytes) {
  // madvise takes page-aligned ranges only: the picture starts on a page (the slots are whole
  // 2 MiB pages), and its end is rounded up to one, which is still inside its slot.
  constexpr size_t CHUNK = 4u << 20;
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  bytes = (bytes + page - 1) / page * page;
  for (size_t end = bytes; end > 0 && providing;) {
    size_t start = end > CHUNK ? end - CHUNK : 0;
    madvise(pixels + start, end - start, MADV_POPULATE_WRITE);
    end = start;
  }
}

void stopProviding() {
  providing = false;
  if (provider.joinable())
    provider.join();
}

// The most a new picture can take: a slot, and what /dev/shm, where MPI keeps the window's
// memory, has room for (a write beyond it would end the process with SIGBUS).
unsigned long long roomForPicture() {
  unsigned long long room = slots ? slot_size : 1;
  struct statvfs shm;
  if (statvfs("/dev/shm", &shm) == 0) {
    unsigned long long free_bytes = static_cast<unsigned long long>(shm.f_bavail) * shm.f_frsize;
    if (free_bytes < room)
      room = free_bytes > 0 ? free_bytes : 1;
  }
  return room;
}

// newTexture on the reading tile: the slot that is not on show.
unsigned char *allocateShared(size_t bytes) {
  int slot = shown_slot == 0 ? 1 : 0;
  if (!reading || !slots || bytes > roomForPicture() || slot_used[slot] != 0)
    return nullptr;
  unsigned char *pixels = slotPixels(slot);
  slot_used[slot] = bytes;
  slot_dropped = false;
  providing = true;
  provider = std::thread(providePages, pixels, bytes);
  return pixels;
}

// freePixels. The reader dropping its picture on the way to a refusal: the slot is emptied
// at the end of the load. The picture that was on show (prepareImage, on every tile of the
// machine): each tile lets go of it and tells the reading tile, which empties the slot once
// all have let go (machinePictureSettle, after the new picture is on its way to the screen).
std::vector<MPI_Request> letting_go;
std::vector<int> let_go;
int slot_to_empty = -1;

void releaseShared(unsigned char *pixels) {
  if (reading) {
    slot_dropped = true;
    return;
  }
  int mine = 1;
  if (machine_rank != 0) {
    MPI_Send(&mine, 1, MPI_INT, 0, TAG_LET_GO, machine);
    return;
  }
  letting_go.assign(static_cast<size_t>(machine_size - 1), MPI_REQUEST_NULL);
  let_go.assign(letting_go.size(), 0);
  for (int other = 1; other < machine_size; ++other)
    MPI_Irecv(&let_go[other - 1], 1, MPI_INT, other, TAG_LET_GO, machine, &letting_go[other - 1]);
  slot_to_empty = pixels == slotPixels(0) ? 0 : 1;
}

const PictureMemory shared_memory{allocateShared, releaseShared, roomForPicture};

// The reading tile tells the others a load's outcome that ends the tiles, then applies it
// itself, as they do.
[[noreturn]] void endWithMachine(const ReadOutcome &outcome) {
  if (!outcome.message.empty()) {
    records += static_cast<char>(LogKind::fatal);
    records += outcome.message;
    records += '\0';
  }
  report({outcome.end == ReadEnd::at_once ? Outcome::ended_at_once : Outcome::ended, outcome.status,
          0, 0, 0, 1});
  ending_with_reader = true;
  applyReadOutcome(outcome);
  std::abort(); // the outcome ends the tile
}

Texture *readForMachine(char *path) {
  records.clear();
  fatal_collected = false;
  reading = true;
  ReadOutcome outcome = readFile(path);
  reading = false;
  stopProviding();
  if (outcome.end != ReadEnd::none)
    endWithMachine(outcome);
  Texture *texture = applyReadOutcome(outcome);
  int slot = shown_slot == 0 ? 1 : 0;
  if (slot_dropped || !texture)
    emptySlot(slot);
  if (texture)
    report({Outcome::shown, 0, slot, texture->width, texture->height, texture->orientation});
  else
    report({Outcome::refused, 0, 0, 0, 0, 1});
  if (texture)
    shown_slot = slot;
  return texture;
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

Texture *followReader() {
  std::string message = nextReport();
  if (message.size() < sizeof(Header))
    logFatal("machinePictureRead: a report of %zu bytes from the reading tile\n", message.size());
  Header header;
  std::memcpy(&header, message.data(), sizeof header);
  std::string fatal = replay(message);
  switch (header.outcome) {
  case Outcome::shown: {
    // The record as the reader's newTexture makes it; prepareImage releases it.
    auto *texture = static_cast<Texture *>(std::malloc(sizeof(Texture)));
    if (!texture || (header.slot != 0 && header.slot != 1))
      logFatal("machinePictureRead: the picture cannot be taken over\n");
    *texture = Texture{slotPixels(header.slot), header.width, header.height, header.orientation};
    shown_slot = header.slot;
    return texture;
  }
  case Outcome::refused:
    return nullptr;
  case Outcome::ended:
  case Outcome::ended_at_once: {
    // The reader's outcome, applied here as on the reading tile.
    ReadOutcome outcome;
    outcome.end = header.outcome == Outcome::ended ? ReadEnd::orderly : ReadEnd::at_once;
    outcome.status = header.status;
    outcome.message = fatal;
    ending_with_reader = true;
    applyReadOutcome(outcome);
    break;
  }
  }
  logFatal("machinePictureRead: an unknown report from the reading tile\n");
}

// Half of the machine's memory (MemTotal), in whole 2 MiB pages: no picture is admitted above
// half of what is available, so a slot of this size holds any of them.
size_t largestPicture() {
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  size_t half = pages > 0 && page > 0 ? static_cast<size_t>(pages) * page / 2 : 0;
  constexpr size_t HUGE_PAGE = 2u << 20;
  return (half + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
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
  if (machine_size == 1)
    return; // the only tile of its machine keeps its picture in its own memory
  slot_size = largestPicture();
  // The window's memory is not used until a picture is read into it: a sparse file.
  MPI_Aint here = machine_rank == 0 ? static_cast<MPI_Aint>(2 * slot_size) : 0;
  if (MPI_Win_allocate_shared(here, 1, MPI_INFO_NULL, machine, &slots, &window) == MPI_SUCCESS) {
    MPI_Aint size = 0;
    int unit = 0;
    MPI_Win_shared_query(window, 0, &size, &unit, &slots);
  } else {
    // Every picture is then refused as one over the allowance (no room for it).
    slots = nullptr;
    logInfo("machinePictureStart: no memory shared by the tiles of this machine\n");
  }
  setPictureMemory(&shared_memory);
}

Texture *machinePictureRead(char *path) {
  return machine_rank == 0 ? readForMachine(path) : followReader();
}

Texture *machinePicturePreload(char *path) {
  int on_show = shown_slot;
  Texture *texture = machinePictureRead(path);
  shown_slot = on_show;
  return texture;
}

void machinePictureShowPreloaded(const Texture *texture) {
  if (slots && texture)
    shown_slot = texture->pixels == slotPixels(0) ? 0 : 1;
}

void machinePictureDropPreloaded(Texture *texture) {
  if (!texture)
    return;
  if (!slots) { // in the process's own memory
    freeTexture(texture);
    return;
  }
  if (machine_rank == 0)
    emptySlot(texture->pixels == slotPixels(0) ? 0 : 1);
  std::free(texture);
}

void machinePictureSettle() {
  if (slot_to_empty < 0)
    return;
  waitQuietly([] {
    int all = 0;
    MPI_Testall(static_cast<int>(letting_go.size()), letting_go.data(), &all, MPI_STATUSES_IGNORE);
    return all != 0;
  });
  emptySlot(slot_to_empty);
  slot_to_empty = -1;
}

void machinePictureEnding() {
  if (machine == MPI_COMM_NULL || std::this_thread::get_id() != command_thread ||
      !ending_with_reader)
    return;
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
