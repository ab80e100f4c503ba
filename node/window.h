// The tile window, as the command thread sees it. The window thread owns the window; these
// calls hand it requests and return at once. Requests made before the window exists are held
// until it does (a redraw request may be dropped: the first display shows the current state).
#pragma once

void startTileWindow();  // starts the tile window thread (tiles only, once)
void stopTileWindow();   // after it returns the window is never drawn again
void requestRedisplay(); // redraw with the current view and image
// A command's frame: every tile asks for one per command, with a redraw when it has a picture;
// the new frame is shown when every tile of the wall has drawn it (swap_barrier.h).
void requestFrame(bool redraw);
// The frames asked for so far (command thread): the next is framesAsked() + 1.
unsigned framesAsked();
void requestWindowRestore(); // size window_width x window_height at (window_x, window_y)
void requestFullScreen();    // cover the whole screen
// Once the window shows its current frame: a small capture of it, marked with the request's
// number, is handed to `send` on the window thread (window_capture.h).
struct CaptureFrame;
void requestCapture(int request, void (*send)(const CaptureFrame &frame));
