// The view that every process applies commands to; written by the dispatcher only.
#pragma once

#include <atomic>

struct ViewState {
  std::atomic<double> zoom{1.0}; // 1 = the image spans the whole wall; kept within 1..10
  std::atomic<double> zoom_step{0.25};
  std::atomic<double> pan_x{0.0}; // picture offset in window pixels
  std::atomic<double> pan_y{0.0};
  std::atomic<double> pan_step{5.0};
};

extern ViewState view;
