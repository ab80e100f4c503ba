// The wall's view (zoom, pan and their steps) as the tiles have it, followed from the commands
// the controller sends with the tiles' own arithmetic, and the commands that bring a freshly
// loaded picture back to it.
#pragma once

#include <string>
#include <vector>

struct MirroredView {
  double zoom = 1.0; // kept within 1..10, as the tiles keep it
  double zoom_step = 0.25;
  double pan_x = 0.0, pan_y = 0.0;
  double pan_step = 5.0;
};

// Applies one command text as a tile would.
void view_mirror_apply(MirroredView &view, const char *text);

// The command texts that take the view a load leaves (zoom 1, no pan) with `target`'s steps
// to `target`'s zoom and pan, and then set its steps again.
std::vector<std::string> view_restore_texts(const MirroredView &target);

// The view of the current session, fed with every text the session sends.
void view_mirror_reset();
void view_mirror_sent(const char *text);
MirroredView view_mirror_current();
