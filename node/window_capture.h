// A small capture of what a tile window shows, for the live picture of the wall.
#pragma once

#include <vector>

struct CaptureFrame {
  int request = 0;                         // the number of the request it answers
  int column = 0, row = 0;                 // the tile's place in the wall (row 0 = bottom)
  int window_width = 0, window_height = 0; // the window it was taken from
  int width = 0, height = 0;               // the capture's size
  std::vector<unsigned char> rgb;          // height rows of width RGB pixels, bottom row first
};

// Scales an RGBA frame (bottom row first) down by a whole factor, averaging each square of
// pixels, so that neither side exceeds `longest` and it has at most 16000 pixels; a frame that
// fits keeps its size.
CaptureFrame shrinkFrame(const unsigned char *rgba, int width, int height, int longest);

// Window thread, while drawing: the frame just drawn (the back buffer, before the swap), scaled
// down to CAPTURE_SIDE.
CaptureFrame captureWindow(int request, int column, int row);
