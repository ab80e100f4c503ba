// The live picture of the wall, put together from what the tiles show.
#pragma once

#include <functional>
#include <string>

// ok: png holds PNG bytes of the wall as the tiles show it; otherwise png holds the reason.
using PreviewDone = std::function<void(bool ok, const std::string &png_or_reason)>;
// Asks the tiles for captures and calls done once, from the main loop, within a bounded wait.
void request_wall_preview(PreviewDone done);
