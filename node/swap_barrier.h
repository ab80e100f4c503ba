// The swap barrier: after a command every tile draws its new frame into the back buffer, then
// waits until every tile of the wall, on every machine, has drawn it, and only then shows it,
// so that the whole wall changes in the same frame.
//
// Frames are counted by commands: every tile counts every command, so a frame number names the
// same picture on every tile. The first tile gathers the others' "drawn" and tells them all to
// show. Nothing waits for long: a tile that has not drawn within the bound after the first
// tile is not waited for (the first tile logs once which one it was), and a tile that hears
// nothing within the bound shows its frame alone.
#pragma once

#include <mpi.h>

// Collective over the tiles, on the command thread, once.
void swapBarrierStart(MPI_Comm tiles);

// Window thread: this tile has drawn `frame` (finished in the back buffer). Returns once every
// tile has drawn it or a later frame, or when the bound has passed. Without a start: at once.
void swapBarrierWait(unsigned frame);

// Command thread, before `frame` is asked for: the frame is shown `lead` seconds from now and
// not before (a change due at a known time, drawn ahead of it). The first tile holds the wall's
// "show" until then by its own clock; the others wait that much longer for it. A later frame
// asked meanwhile waits behind it, so frames still show in their order.
void swapBarrierHold(unsigned frame, double lead);
