// The live picture of the wall, node side: each tile's capture goes to the relay over MPI and
// the relay forwards it upstream to the controller (CAPTURE_MARK in commands.h).
#pragma once

struct CaptureFrame;

// A tile's window thread: sends the capture to the relay without waiting for it to be taken.
// While an earlier one is still on its way, this one is dropped (the relay's wait is bounded,
// a tile never blocks its window on it).
void sendCapture(const CaptureFrame &frame);

// The relay, for CMD_CAPTURE_WALL: forwards the captures of this request as they come, until
// every tile's has come or a moment has passed; captures of earlier requests are dropped.
void relayCaptures(int request);
