#include "texture.h"

#include "../log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

unsigned long long texture_bytes_limit = 0;

namespace {
// Memory this machine can give now, in bytes (MemAvailable); 0 when it cannot be told.
unsigned long long availableMemory() {
  FILE *meminfo = std::fopen("/proc/meminfo", "r");
  if (!meminfo)
    return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, meminfo)) {
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1)
      break;
  }
  std::fclose(meminfo);
  return kib * 1024ULL;
}

// A reader writes the new pixels once from end to end. In 2 MiB pages the kernel provides a
// large picture with a few dozen page faults instead of tens of thousands, which is a good
// part of a fast decode's time. Advice only: where the kernel does not take it, nothing changes.
void adviseHugePages(unsigned char *pixels, size_t bytes) {
  constexpr uintptr_t HUGE_PAGE = 2u << 20;
  const uintptr_t start = reinterpret_cast<uintptr_t>(pixels);
  const uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const uintptr_t last = (start + bytes) & ~(HUGE_PAGE - 1);
  if (last > first)
    madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}
} // namespace

unsigned long long pictureMemoryLimit() {
  // Half of what the machine has free: a reader's own buffers (a GIF's canvas adds a quarter),
  // the picture still on show and other tiles of the same machine need the rest. A picture
  // over that is refused at once instead of pushing the machine into swap or the kernel's
  // out-of-memory killer.
  unsigned long long available = availableMemory() / 2;
  if (texture_bytes_limit != 0 && (available == 0 || texture_bytes_limit < available))
    available = texture_bytes_limit;
  return available;
}

bool textureSizeOk(const char *reader, long long width, long long height) {
  if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) {
    logInfo("%s: image size %lldx%lld is not valid\n", reader, width, height);
    return false;
  }
  unsigned long long bytes = static_cast<unsigned long long>(width) *
                             static_cast<unsigned long long>(height) * 4ULL; // < 2^64
  unsigned long long available = pictureMemoryLimit();
  if (bytes > SIZE_MAX / 2 || (available != 0 && bytes > available)) {
    logInfo("%s: image of %lldx%lld pixels needs %llu MiB, more than the %llu MiB a picture may "
            "take on this machine\n",
            reader, width, height, bytes >> 20, available >> 20);
    return false;
  }
  return true;
}

Texture *newTexture(int width, int height) {
  if (width <= 0 || height <= 0)
    return nullptr;
  size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  Texture *texture = static_cast<Texture *>(std::malloc(sizeof(Texture)));
  if (!texture)
    return nullptr;
  texture->pixels = static_cast<unsigned char *>(std::calloc(bytes, 1));
  if (!texture->pixels) {
    std::free(texture);
    return nullptr;
  }
  adviseHugePages(texture->pixels, bytes);
  texture->width = width;
  texture->height = height;
  texture->orientation = 1;
  return texture;
}

void freeTexture(Texture *texture) {
  if (!texture)
    return;
  std::free(texture->pixels);
  std::free(texture);
}
