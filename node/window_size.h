// The tile window's size in pixels. This module alone writes it: the window's reshape, on the
// window thread, while the command thread may read it (the window-restore command). Width and
// height are each read and written whole, without a lock.
#pragma once

struct WindowSize {
  int width;
  int height;
};

WindowSize windowSize(); // 200 x 200 until the window says otherwise
void windowResized(int width, int height);

// Where a tile's window opens when the wall's windows share one screen: side by side from
// (100, 400), a column a window's width to the right, a row a window's height up.
struct WindowPosition {
  int x;
  int y;
};
WindowPosition sharedScreenPosition(WindowSize size, int column, int row);
