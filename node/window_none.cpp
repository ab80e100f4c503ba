// The node without windows: the command path runs unchanged and the requests go nowhere.
// Built into the headless node that the protocol tests run without a display.
#include "window.h"

void startTileWindow() {}
void stopTileWindow() {}
void requestRedisplay() {}
void requestFrame(bool) {}
unsigned framesAsked() { return 0; }
void requestWindowRestore() {}
void requestFullScreen() {}
void requestCapture(int, void (*)(const CaptureFrame &)) {}
