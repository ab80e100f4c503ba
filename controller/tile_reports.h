// The tiles' reports as the relay sends them when asked: read out of the upstream text by the
// recorder, read by the session's status.
#pragma once

#include <map>
#include <string>

struct TileReport {
  int loads = 0;             // loads the tile has taken in this session
  std::string outcome;       // of the last one: "shown", "refused" or "none"
  int width = 0, height = 0; // of the picture shown
  int preloads = 0;          // pictures it has been asked to prepare for later
  std::string preload;       // the last one: "ready", "refused", "full" (no room beside the shown)
};

struct TileReports {
  std::map<int, TileReport> tiles; // by rank
  bool has_view = false;
  double pan_x = 0, pan_y = 0, zoom = 1;
  int done = 0; // the number of the last request answered in full
};

// Takes one received text of the upstream stream (recorder thread); reports may be cut across
// texts.
void tile_reports_feed(const char *text);

// Forgets every report (a new session).
void tile_reports_reset();

TileReports tile_reports_snapshot();
