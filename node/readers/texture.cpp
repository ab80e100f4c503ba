#include "texture.h"

#include "../log.h"
#include "memory_allowance.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace {
const PictureMemory *picture_memory = nullptr;
unsigned long long texture_bytes_limit = 0;
bool refused_for_memory = false;

// The lower of two limits, where 0 stands for none.
unsigned long long lower(unsigned long long a, unsigned long long b) {
  if (a == 0)
    return b;
  return b == 0 || a < b ? a : b;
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

bool textureSizeOk(const char *reader, long long width, long long height) {
  if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) {
    logInfo("%s: image size %lldx%lld is not valid\n", reader, width, height);
    return false;
  }
  unsigned long long bytes = static_cast<unsigned long long>(width) *
                             static_cast<unsigned long long>(height) * 4ULL; // < 2^64
  unsigned long long available = pictureMemoryLimit();
  if (bytes > SIZE_MAX / 2 || (available != 0 && bytes > available)) {
    refused_for_memory = available != 0 && bytes <= SIZE_MAX / 2;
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
  if (picture_memory) {
    texture->pixels = picture_memory->allocate(bytes);
  } else {
    texture->pixels = static_cast<unsigned char *>(std::calloc(bytes, 1));
    if (texture->pixels)
      adviseHugePages(texture->pixels, bytes);
  }
  if (!texture->pixels) {
    std::free(texture);
    return nullptr;
  }
  texture->width = width;
  texture->height = height;
  texture->orientation = 1;
  return texture;
}

void freeTexture(Texture *texture) {
  if (!texture)
    return;
  freePixels(texture->pixels);
  std::free(texture);
}

void freePixels(unsigned char *pixels) {
  if (!pixels)
    return;
  if (picture_memory)
    picture_memory->release(pixels);
  else
    std::free(pixels);
}

void setPictureMemory(const PictureMemory *memory) { picture_memory = memory; }

unsigned long long pictureMemoryRoom() { return picture_memory ? picture_memory->room() : 0; }

bool textureRefusedForMemory() {
  bool refused = refused_for_memory;
  refused_for_memory = false;
  return refused;
}

void setTextureBytesLimit(unsigned long long bytes) { texture_bytes_limit = bytes; }

unsigned long long pictureMemoryLimit() {
  // What the machine allows, no more than where the pictures are kept has room for (the shared
  // memory of a machine's tiles), and no more than a tool's own cap.
  return lower(lower(machineMemoryAllowance(), pictureMemoryRoom()), texture_bytes_limit);
}
