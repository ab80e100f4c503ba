// The tile's image buffer: what the window draws. This module alone writes it: prepareImage
// (command thread) swaps buffer and sizes under the buffer's lock; withImage (window thread)
// holds the lock from reading the sizes to the end of the pixel transfer.
#pragma once

#include "readers/texture.h"

#include <functional>

// The picture in the buffer, as the window draws it.
struct BufferImage {
  const unsigned char *pixels; // height rows of width RGBA pixels, bottom row first; none yet
  int width;
  int height;
  int orientation; // the picture's orientation tag (1 ... 8; 1: shown as stored)
};

// Takes the loaded texture over (the pixels become the buffer, the record is released) and
// releases the previous picture; a missing texture changes nothing.
void prepareImage(Texture *loaded_texture);

// Whether an image has been prepared (the dispatcher's redraw test).
bool hasImage();

// The bytes of the picture in the buffer (none before the first).
unsigned long long imageBytes();

// Calls use with the picture in the buffer, under the buffer's lock: prepareImage waits until
// it returns.
void withImage(const std::function<void(const BufferImage &image)> &use);
