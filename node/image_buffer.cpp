#include "image_buffer.h"

#include "log.h"

#include <cstdlib>

unsigned char *pixData = nullptr;
int pixW = 0;
int pixH = 0;
int pixOrientation = 1;
Texture *loaded_texture = nullptr;
std::mutex pix_lock;

void prepareImage() {
  if (!loaded_texture)
    return;
  Texture *texture = loaded_texture;
  loaded_texture = nullptr;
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
  std::free(old_pixels);
}

bool hasImage() {
  std::lock_guard<std::mutex> lock(pix_lock);
  return pixData != nullptr;
}
