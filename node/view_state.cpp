/*
 * Holds the single view as atomics with the header's start values. The By functions read and then
 * write, which is not one atomic step, so they depend on the command thread being the only writer.
 */
#include "view_state.h"

#include <atomic>

namespace {
struct ViewState {
  std::atomic<double> zoom{1.0};
  std::atomic<double> zoom_step{0.25};
  std::atomic<double> pan_x{0.0};
  std::atomic<double> pan_y{0.0};
  std::atomic<double> pan_step{5.0};
};
ViewState view;
} // namespace

View viewNow() {
  return View{view.zoom.load(), view.zoom_step.load(), view.pan_x.load(), view.pan_y.load(),
              view.pan_step.load()};
}

void viewZoomBy(double amount) { view.zoom = view.zoom + amount; }
void viewSetZoom(double zoom) { view.zoom = zoom; }

void viewPanXBy(double amount) { view.pan_x = view.pan_x + amount; }
void viewPanYBy(double amount) { view.pan_y = view.pan_y + amount; }

void viewSetPan(double x, double y) {
  view.pan_x = x;
  view.pan_y = y;
}

void viewSetZoomStep(double step) { view.zoom_step = step; }
void viewSetPanStep(double step) { view.pan_step = step; }

// The zoom and pan steps are kept.
void viewReset() {
  view.zoom = 1.0;
  view.pan_x = 0.0;
  view.pan_y = 0.0;
}

void viewClampZoom(double bound) {
  double zoom = view.zoom;
  double clamped = clampedZoom(zoom, bound);
  if (clamped != zoom) // written only when it changes, as the window thread reads it
    view.zoom = clamped;
}

double clampedZoom(double zoom, double bound) {
  if (zoom > bound)
    return bound;
  // Written as !(zoom >= 1.0) so that NaN, for which every comparison is false, also becomes 1:
  // clampedZoom(0.5, 3) and clampedZoom(NaN, 3) give 1, clampedZoom(3.5, 3) gives 3.
  if (!(zoom >= 1.0))
    return 1.0;
  return zoom;
}
