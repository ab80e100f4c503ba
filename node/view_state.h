// The view that every process applies commands to. This module alone writes it, through the
// functions below, on the command thread (the dispatcher); the tile window thread reads it.
// Each value is an atomic of its own, read and written whole.
#pragma once

// The view's values, as one copy.
struct View {
  double zoom = 1.0; // 1 = the image spans the whole wall; kept within 1 .. the zoom bound
  double zoom_step = 0.25;
  double pan_x = 0.0; // picture offset in window pixels
  double pan_y = 0.0;
  double pan_step = 5.0;
};

View viewNow();

void viewZoomBy(double amount); // zoom + amount, until viewClampZoom
void viewSetZoom(double zoom);
void viewPanXBy(double amount);
void viewPanYBy(double amount);
void viewSetPan(double x, double y);
void viewSetZoomStep(double step);
void viewSetPanStep(double step);
void viewReset(); // a new picture: zoom 1, no pan
// The zoom within 1 .. bound (clampedZoom).
void viewClampZoom(double bound);

// zoom within 1 .. bound: above it, bound; below 1 or not a number, 1.
double clampedZoom(double zoom, double bound);
