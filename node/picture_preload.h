// The next picture prepared in advance: read into the machine's spare picture slot while the
// current one stays on show, then shown on every tile at once without a decode.
#pragma once

#include <mpi.h>

// The dispatcher's broadcast from the relay.
using Broadcast = void (*)(void *data, int count, MPI_Datatype type);

// CMD_PRELOAD_IMAGE on every process: the relay broadcasts the path (`argument`, its command's
// argument), each process logs it as a load does, and the tiles read it into the spare slot.
// What is shown and the view do not change. A picture already prepared is dropped first. The
// shown picture and the new one must fit in the picture allowance together.
void picturePreload(const char *argument, Broadcast broadcast);

// CMD_SHOW_PRELOADED on every process: the view returns to its start values and each tile
// shows the prepared picture, counted as a load (none prepared: a refused load). The relay
// broadcasts the lead its `argument` gives ("+MS"; none: 0): the frame is drawn at once and
// held until then (swap_barrier.h).
void pictureShowPreloaded(const char *argument, Broadcast broadcast);

// Before a load: the prepared picture, if any, is dropped and its slot given back.
void picturePreloadDrop();
