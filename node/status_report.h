// The tiles' answer to the controller's status request: each tile tells the relay the outcome
// of its last load, and the relay sends the reports upstream.
#pragma once

#include "readers/texture.h"

// A tile, after the reader of a load: what it gave (none: the picture was refused).
void noteLoad(const Texture *texture);

// A tile, after the reader of a preload: what it prepared (none: refused; `for_memory`: the
// picture did not fit beside the one on show).
void notePreload(const Texture *texture, bool for_memory);

// Every process, for CMD_REPORT_STATUS: the tiles send their reports; the relay gathers what
// has come within a moment and logs one line per tile it has heard of, the view and "done"
// with the request's number. The relay never waits long: a tile still busy with a load
// answers when it is through, and the next request sends that.
void reportStatus(const char *request);
