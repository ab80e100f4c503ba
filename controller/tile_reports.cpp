/*
 * Keeps the latest report of each tile, plus the wall's view and the last answered request, read
 * from the upstream text line by line under one mutex. The feed carries the text after the last
 * line end over in `partial`, so a report cut across two texts is read once it is whole. Reset
 * empties both the reports and that carry-over, and the snapshot copies everything out under the
 * lock.
 */
#include "tile_reports.h"

#include "commands.h"
#include "events.h"

#include <cstdio>
#include <cstring>
#include <mutex>

static constexpr size_t LONGEST_LINE = 4096; // what is kept of a line that does not end

static std::mutex reports_mutex;
static TileReports reports;
static std::string partial; // the upstream text since its last line end

// The report marker may stand anywhere in the line; whatever comes before it is ignored. The full
// "shown WxH" form is tried before the general outcome form: "tile 3 load 2 shown 800x600" fills
// all four fields of the first, while "tile 3 load 2 refused" fails it and gives outcome
// "refused". %15[a-z] fits the 16-byte buffer.
static void take_line(const std::string &line) {
  size_t at = line.find(STATUS_REPORT);
  if (at == std::string::npos)
    return;
  const char *report = line.c_str() + at + std::strlen(STATUS_REPORT);
  int tile = 0, loads = 0, width = 0, height = 0, done = 0;
  char outcome[16] = "";
  double x = 0, y = 0, zoom = 0;
  // Each line sets its own fields: a tile's load and preload lines come one after the other.
  if (std::sscanf(report, "tile %d load %d shown %dx%d", &tile, &loads, &width, &height) == 4) {
    // operator[] makes an entry for a tile number never seen before.
    TileReport &known = reports.tiles[tile];
    known.loads = loads;
    known.outcome = "shown";
    known.width = width;
    known.height = height;
    events_tile(tile, loads, "shown", width, height);
  } else if (std::sscanf(report, "tile %d load %d %15[a-z]", &tile, &loads, outcome) == 3) {
    TileReport &known = reports.tiles[tile];
    known.loads = loads;
    known.outcome = outcome;
    // A load that was not shown leaves no picture size behind.
    known.width = known.height = 0;
    events_tile(tile, loads, outcome, 0, 0);
  } else if (std::sscanf(report, "tile %d preload %d %15[a-z]", &tile, &loads, outcome) == 3) {
    TileReport &known = reports.tiles[tile];
    known.preloads = loads;
    known.preload = outcome;
  } else if (std::sscanf(report, "view %lf %lf %lf", &x, &y, &zoom) == 3) {
    reports.has_view = true;
    reports.pan_x = x;
    reports.pan_y = y;
    reports.zoom = zoom;
  } else if (std::sscanf(report, "done %d", &done) == 1) {
    reports.done = done;
  }
}

void tile_reports_feed(const char *text) {
  std::lock_guard<std::mutex> lock(reports_mutex);
  partial += text;
  size_t start = 0;
  for (size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1)
    take_line(partial.substr(start, end - start));
  // Only the unfinished line is kept for the next text.
  partial.erase(0, start);
  // Only the last LONGEST_LINE bytes of an unfinished line are kept, so an overlong line loses its
  // start.
  if (partial.size() > LONGEST_LINE)
    partial.erase(0, partial.size() - LONGEST_LINE);
}

void tile_reports_reset() {
  std::lock_guard<std::mutex> lock(reports_mutex);
  reports = TileReports{};
  partial.clear();
}

TileReports tile_reports_snapshot() {
  std::lock_guard<std::mutex> lock(reports_mutex);
  return reports;
}
