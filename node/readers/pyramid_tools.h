// pavix-check's work on tiled pictures with reduced levels (pyramids).
#pragma once

// Whether `path` names a TIFF whose picture has reduced levels (the tiles show such pictures
// piece by piece). Quiet: a file that is no such TIFF gives false.
bool isTiffPyramid(const char *path);

// Prints the pyramid's levels and decodes every tile of every level, logging each tile that
// fails (as a tile would when it draws it). Exit status: 0 every tile decodes, 2 refused
// (the structure breaks a limit, or tiles do not decode).
int checkPyramid(const char *path);

// Writes `in` (any picture libvips or the wall's readers read) as a tiled BigTIFF pyramid with
// JPEG tiles, streamed where libvips can. Exit status 0, or 3 with the reason on standard error.
int writePyramid(const char *program, const char *in, const char *out);
