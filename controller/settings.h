// The operator's settings, as the window shows them and conf keeps them.
#pragma once

#include <string>

inline constexpr int GRID_MIN = 1, GRID_MAX = 5;           // tiles per row and per column
inline constexpr double STEP_MIN = 0.0, STEP_MAX = 1000.0; // zoom step (%) and pan step (px)

struct Settings {
  std::string launcher; // path of the MPI launcher
  std::string node;     // path of the display node program
  std::string image;    // path of the image to load
  int grid_width = 1;
  int grid_height = 1;
  int one_screen = 1; // 0: every tile full screen, 1: all tile windows side by side on one
  double zoom_step = 5.0;
  double pan_step = 5.0;
};

// A step value brought into the steps' range, as the step spin buttons keep theirs.
double clamp_step(double value);
