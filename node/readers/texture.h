// A decoded image and the readers that make one.
//
// Pixels are RGBA, one byte a channel, rows bottom row first and without gaps:
// pixel (x, y), y counted upward, starts at byte (y * width + x) * 4.
// A reader gives its outcome (read_outcome.h): a new Texture owned by the caller (release it
// with freeTexture), a refusal, or how the tile ends; it never ends the process itself.
#pragma once

#include "read_outcome.h"

#include <cstddef>
#include <cstdint>

struct Texture {
  unsigned char *pixels;
  int32_t width;
  int32_t height;
  int32_t orientation; // how the pixels are to be shown (EXIF values 1 ... 8); 1: as stored
};

// The one size check before any image allocation: width and height positive, the RGBA size
// representable, and no more than the memory this machine has available. When the size is
// refused it logs why (as reader, through logInfo) and returns false.
bool textureSizeOk(const char *reader, long long width, long long height);

// Whether textureSizeOk has refused a picture for the memory it needs since the last call (a
// picture too large for what is left, rather than a file that is not valid).
bool textureRefusedForMemory();

// The bytes a picture and a reader's working memory may take here (what textureSizeOk allows);
// 0 when it cannot be told.
unsigned long long pictureMemoryLimit();

// An extra cap in bytes on what textureSizeOk accepts, below the available memory; 0 (the
// start value) for none. Tools that read many hostile files set it to stay fast and small.
void setTextureBytesLimit(unsigned long long bytes);

// A new Texture of width x height with zeroed pixels (transparent black), or none when the
// memory could not be had. Call textureSizeOk first.
Texture *newTexture(int width, int height);
void freeTexture(Texture *texture);

// Releases the pixels of a picture that newTexture made (none: nothing), where they came from.
void freePixels(unsigned char *pixels);

// Where newTexture takes the pixels from and freePixels gives them back: by default this
// process's own memory. The node sets memory that the tiles of a machine share.
struct PictureMemory {
  unsigned char *(*allocate)(size_t bytes); // zeroed bytes, or none
  void (*release)(unsigned char *pixels);
  unsigned long long (*room)(); // the most a new picture can have there; 0 when unbounded
};
void setPictureMemory(const PictureMemory *memory); // none: the process's own memory again

// What the picture memory in use can hold of a new picture (its room); 0 when unbounded.
unsigned long long pictureMemoryRoom();

// Picks the reader from the path (lower-cased in place, as the caller sees afterwards), reads
// the file under the path as it was given and applies the outcome: readFile, then
// applyReadOutcome.
Texture *read_texture(char *path);

ReadOutcome read_ppm(const char *path);
ReadOutcome read_bmp(const char *path);
ReadOutcome read_png(const char *path);
ReadOutcome read_jpg(const char *path);
ReadOutcome read_gif(const char *path);
ReadOutcome read_tif(const char *path); // .tif and .tiff
