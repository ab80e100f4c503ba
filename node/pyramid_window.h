// The window's side of the pyramids (pyramid.h): each redraw builds the window's pixels of the
// pyramid on show and draws them.
#pragma once

#include "wall_mapping.h"

#include <cstdint>
#include <vector>

// Window thread, at each redraw: the window's pixels of the pyramid (view.width x view.height,
// bottom row first), asking the background reader for the tiles they lack; false when no
// pyramid is on show. The node's pyramids (pyramid.h) set it; a window without (none set)
// draws whole pictures only.
using PyramidFrameSource = bool (*)(const TileView &view, const DisplaySettings &settings,
                                    std::vector<uint32_t> &frame);
void setPyramidFrameSource(PyramidFrameSource source);
PyramidFrameSource pyramidFrameSource();

// The same, drawn into the current OpenGL context as drawPicture draws (window_draw.h): clears
// and draws; false (nothing done) when no pyramid is on show.
bool drawPyramid(const TileView &view, const DisplaySettings &settings);
