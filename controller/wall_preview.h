// The live picture of the wall: the tiles' own captures of their windows, put together in the
// wall's layout with the bezel gaps, as PNG.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// ok: png holds PNG bytes of the wall as the tiles show it; otherwise png holds the reason.
using PreviewDone = std::function<void(bool ok, const std::string &png_or_reason)>;
// Asks the tiles for captures and calls done once, from the main loop, within a bounded wait.
void request_wall_preview(PreviewDone done);

// The recorder's part: takes the captures out of what the relay sent (any piece of its stream,
// in order) and appends the rest, the relay's text, to `text`.
void wall_preview_take(const char *data, size_t size, std::string &text);
