/*
 * Holds the window size in two atomics that windowResized writes and windowSize reads.
 */
#include "window_size.h"

#include <atomic>

namespace {
std::atomic<int> window_width{200};
std::atomic<int> window_height{200};
} // namespace

WindowSize windowSize() { return WindowSize{window_width.load(), window_height.load()}; }

void windowResized(int width, int height) {
  window_width = width;
  window_height = height;
}

WindowPosition sharedScreenPosition(WindowSize size, int column, int row) {
  // Column 2, row 1 of 200 x 200 windows opens at (500, 200).
  return WindowPosition{100 + column * size.width, 400 - row * size.height};
}
