#include "image_buffer.h"

#include "log.h"

#include <mutex>

namespace {
unsigned char *pixData = nullptr; // pixH rows of pixW RGBA pixels, bottom row first
int pixW = 0;
int pixH = 0;
int pixOrientation = 1;
std::mutex pix_lock;
} // namespace

void prepareImage(Texture *loaded_texture) {
  if (!loaded_texture)
    return;
  Texture *texture = loaded_texture;
  logInfo("prepareImage: pixH = %d pixW = %d :Left\n", texture->height, texture->width);
  // The buffer takes the texture's pixel array over instead of copying it: the same bytes,
  // without a second image-sized allocation during the load.
  unsigned char *old_pixels;
  {
    std::lock_guard<std::mutex> lock(pix_lock);
    old_pixels = pixData;
    pixData = texture->pixels;
    pixW = texture->width;
    pixH = texture->height;
    pixOrientation = texture->orientation;
  }
  texture->pixels = nullptr;
  freeTexture(texture);
  freePixels(old_pixels);
}

bool hasImage() {
  std::lock_guard<std::mutex> lock(pix_lock);
  return pixData != nullptr;
}

unsigned long long imageBytes() {
  std::lock_guard<std::mutex> lock(pix_lock);
  return pixData ? static_cast<unsigned long long>(pixW) * static_cast<unsigned long long>(pixH) * 4
                 : 0;
}

void withImage(const std::function<void(const BufferImage &image)> &use) {
  std::lock_guard<std::mutex> lock(pix_lock);
  use(BufferImage{pixData, pixW, pixH, pixOrientation});
}
