// The tile's image buffer: what the window draws. prepareImage (command thread) swaps buffer
// and sizes under pix_lock; display (window thread) holds pix_lock from reading the sizes to
// the end of the pixel transfer.
#pragma once

#include "readers/texture.h"

#include <mutex>

extern unsigned char
    *pixData; // pixH rows of pixW RGBA pixels, bottom row first; none before the first load
extern int pixW;
extern int pixH;
extern int pixOrientation;      // the picture's orientation tag (1 ... 8; 1: shown as stored)
extern Texture *loaded_texture; // what the last load's reader gave, or none
extern std::mutex pix_lock;

// Takes over loaded_texture and makes it the image buffer; a missing texture changes nothing.
void prepareImage();

// Whether an image has been prepared (the dispatcher's redraw test).
bool hasImage();
