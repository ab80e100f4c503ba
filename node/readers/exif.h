// The orientation tag of a picture's EXIF block: how the stored pixels are to be turned or
// mirrored to be seen upright.
#pragma once

#include <cstddef>

// The orientation (1 ... 8, as EXIF numbers them) that an APP1 marker's payload ("Exif\0\0"
// and a TIFF structure) gives in its first directory, or 0 when the payload is no EXIF block,
// is cut short or malformed, or holds no valid orientation.
int exifOrientation(const unsigned char *data, size_t size);
