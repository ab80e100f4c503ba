/*
 * Two threads share this file. The recorder thread feeds the relay stream to wall_preview_take,
 * which separates capture records (a CAPTURE_MARK header line followed by raw RGB bytes) from the
 * relay's text and stores each finished capture under captures_mutex. The main loop's
 * request_wall_preview asks the session for captures and polls them with look. Polling stops when
 * every tile has sent one, when the session is no longer active or when the wait runs out. finish
 * then composes the wall as a PNG and answers every callback queued meanwhile. Only the recorder
 * touches the reading state; only the main loop touches waiting, asked and deadline.
 */
#include "wall_preview.h"

#include "commands.h"
#include "session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <glib.h>
#include <map>
#include <mutex>
#include <png.h>
#include <vector>

static constexpr int PREVIEW_WAIT_MS = 500; // longest wait for the tiles' captures
// The interval between looks at the captures.
static constexpr int LOOK_MS = 2;
// A header still unfinished at this length is handed back as text.
static constexpr size_t HEADER_LONGEST = 160;
static constexpr int EMPTY_CELL = 100; // a tile's size in the picture when no tile sent one

namespace {
struct Capture {
  int column = 0, row = 0, window_width = 0, window_height = 0, width = 0, height = 0;
  std::vector<unsigned char> rgb; // bottom row first
};

// The captures of the latest request (recorder thread writes, main loop reads).
std::mutex captures_mutex;
// The request the stored captures belong to. Captures for older requests are dropped.
int captures_request = 0;
std::map<int, Capture> captures; // by tile

// The recorder's reading of the stream.
enum class Reading { text, header, body };
Reading reading = Reading::text;
std::string header;
Capture body;
int body_tile = 0, body_request = 0;
// The bytes of the body still to come, possibly spread over several pieces of the stream.
size_t body_left = 0;

// The requests waiting for the captures under way (main loop).
std::vector<PreviewDone> waiting;
int asked = 0;
gint64 deadline = 0;

struct Rgb {
  unsigned char r, g, b;
};
constexpr Rgb GAP{96, 96, 96}, MARK_BACKGROUND{40, 40, 40}, MISSING{230, 40, 40},
    ENDED{150, 150, 150};
} // namespace

// "\001capture REQUEST TILE COLUMN ROW WINDOW_W WINDOW_H WIDTH HEIGHT BYTES\n"
static bool read_header(const std::string &line) {
  int request, tile, column, row, ww, wh, w, h;
  size_t bytes;
  char end = '\0';
  // The trailing %c must read the newline, so a header with anything after its byte count is
  // refused.
  if (std::sscanf(line.c_str() + std::strlen(CAPTURE_MARK), "%d %d %d %d %d %d %d %d %zu%c",
                  &request, &tile, &column, &row, &ww, &wh, &w, &h, &bytes, &end) != 10 ||
      end != '\n')
    return false;
  // The byte count must match the size exactly: 320x180 needs 172800 bytes.
  if (w < 1 || h < 1 || w > CAPTURE_SIDE || h > CAPTURE_SIDE || ww < 1 || wh < 1 ||
      bytes != static_cast<size_t>(w) * static_cast<size_t>(h) * 3 || tile < 1 || column < 0 ||
      row < 0 || column > 64 || row > 64)
    return false;
  body = Capture{column, row, ww, wh, w, h, {}};
  body.rgb.reserve(bytes);
  body_tile = tile;
  body_request = request;
  body_left = bytes;
  return true;
}

static void keep_capture() {
  std::lock_guard<std::mutex> lock(captures_mutex);
  // A newer request discards every capture kept so far, and a capture of an older request is not
  // kept.
  if (body_request > captures_request) {
    captures.clear();
    captures_request = body_request;
  }
  if (body_request == captures_request)
    captures[body_tile] = std::move(body);
}

void wall_preview_take(const char *data, size_t size, std::string &text) {
  const size_t mark = std::strlen(CAPTURE_MARK);
  for (size_t i = 0; i < size;) {
    // Body bytes are copied as they come, newlines and marker bytes included.
    if (reading == Reading::body) {
      size_t n = std::min(body_left, size - i);
      body.rgb.insert(body.rgb.end(), data + i, data + i + n);
      i += n;
      body_left -= n;
      if (body_left == 0) {
        keep_capture();
        reading = Reading::text;
      }
      continue;
    }
    char c = data[i++];
    if (reading == Reading::text) {
      if (c == CAPTURE_MARK[0]) {
        header.assign(1, c);
        reading = Reading::header;
      } else {
        text += c;
      }
      continue;
    }
    header += c;
    // The header is compared with as much of the mark as it holds so far, so a partial match keeps
    // reading.
    bool marked = header.compare(0, std::min(header.size(), mark), CAPTURE_MARK,
                                 std::min(header.size(), mark)) == 0;
    // Only a full mark ended by a newline is parsed. A mismatch, a bad header or an overlong one
    // gives its bytes back unchanged.
    if (marked && c == '\n' && header.size() > mark && read_header(header)) {
      reading = Reading::body;
    } else if (!marked || c == '\n' || header.size() > HEADER_LONGEST) {
      text += header; // not a capture after all: the relay's text as it came
      reading = Reading::text;
    }
  }
}

static void mark_cell(std::vector<unsigned char> &canvas, int canvas_width, int x0, int y0, int w,
                      int h, Rgb cross) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Two diagonals, three pixels thick, and a frame.
      long a = static_cast<long>(x) * h - static_cast<long>(y) * w;
      long b = static_cast<long>(x) * h - static_cast<long>(h - 1 - y) * w;
      long thick = 2L * std::max(w, h);
      bool line = std::labs(a) < thick || std::labs(b) < thick || x < 2 || y < 2 || x >= w - 2 ||
                  y >= h - 2;
      Rgb colour = line ? cross : MARK_BACKGROUND;
      unsigned char *p = &canvas[(static_cast<size_t>(y0 + y) * canvas_width + x0 + x) * 3];
      p[0] = colour.r;
      p[1] = colour.g;
      p[2] = colour.b;
    }
  }
}

static void png_append(png_structp png, png_bytep data, png_size_t size) {
  // The io pointer is the output string set by png_set_write_fn.
  auto *out = static_cast<std::string *>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char *>(data), size);
}

static bool encode_png(const std::vector<unsigned char> &rgb, int width, int height,
                       std::string &out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y)
    rows[static_cast<size_t>(y)] =
        const_cast<png_bytep>(&rgb[static_cast<size_t>(y) * static_cast<size_t>(width) * 3]);
  // libpng jumps back here on an error during the write. The structures are then freed and false
  // is returned.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, png_append, nullptr);
  // A picture refreshed several times a second: fast compression beats small files.
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The wall in its layout: each tile's capture, or its mark when it sent none (missing) or the
// job has ended; the bezels as gaps of their share of the tile's size.
static bool compose(int grid_w, int grid_h, const DisplaySettings &display,
                    const std::map<int, Capture> &got, bool ended, std::string &png) {
  // Cells take the size of the largest capture, and the gap scale comes from the largest window.
  int cell_w = 0, cell_h = 0, window_w = 0, window_h = 0;
  for (const auto &[tile, capture] : got) {
    cell_w = std::max(cell_w, capture.width);
    cell_h = std::max(cell_h, capture.height);
    window_w = std::max(window_w, capture.window_width);
    window_h = std::max(window_h, capture.window_height);
  }
  // With no capture, each cell is 100x100 and there is no gap, because no window size is known.
  if (cell_w == 0) {
    cell_w = cell_h = EMPTY_CELL;
    window_w = window_h = 0;
  }
  // The bezel is scaled from window pixels to capture pixels and rounded: bezel 40, cell 320 and
  // window 1920 give (12800 + 960) / 1920 = 7.
  int gap_x = window_w > 0 ? (display.bezel_width * cell_w + window_w / 2) / window_w : 0;
  int gap_y = window_h > 0 ? (display.bezel_height * cell_h + window_h / 2) / window_h : 0;
  int width = grid_w * cell_w + (grid_w - 1) * gap_x;
  int height = grid_h * cell_h + (grid_h - 1) * gap_y;
  std::vector<unsigned char> canvas(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < canvas.size(); i += 3) {
    canvas[i] = GAP.r;
    canvas[i + 1] = GAP.g;
    canvas[i + 2] = GAP.b;
  }
  // Tile 1 is the bottom left, then up the first column, then the next column.
  for (int tile = 1; tile <= grid_w * grid_h; ++tile) {
    // With grid_h 3, tile 5 is column 1, row 1. y0 counts from the top, so row 0 lands at the
    // bottom of the canvas.
    int column = (tile - 1) / grid_h, row = (tile - 1) % grid_h;
    int x0 = column * (cell_w + gap_x), y0 = (grid_h - 1 - row) * (cell_h + gap_y);
    auto found = got.find(tile);
    if (found == got.end()) {
      mark_cell(canvas, width, x0, y0, cell_w, cell_h, ended ? ENDED : MISSING);
      continue;
    }
    const Capture &capture = found->second;
    for (int y = 0; y < cell_h; ++y) {
      // The capture's rows go bottom first; a smaller capture is drawn from the cell's corner.
      int from_y = capture.height - 1 - y;
      unsigned char *to = &canvas[(static_cast<size_t>(y0 + y) * width + x0) * 3];
      if (from_y < 0) {
        std::memset(to, 0, static_cast<size_t>(cell_w) * 3);
        continue;
      }
      int n = std::min(capture.width, cell_w);
      std::memcpy(to, &capture.rgb[static_cast<size_t>(from_y) * capture.width * 3],
                  static_cast<size_t>(n) * 3);
      std::memset(to + static_cast<size_t>(n) * 3, 0, static_cast<size_t>(cell_w - n) * 3);
    }
  }
  return encode_png(canvas, width, height, png);
}

static void answer_all(bool ok, const std::string &result) {
  std::vector<PreviewDone> done;
  // The list is emptied before the calls, so a callback that asks for a new preview starts a fresh
  // request instead of joining this one.
  done.swap(waiting);
  for (PreviewDone &one : done)
    one(ok, result);
}

static void finish() {
  int grid_w = 0, grid_h = 0;
  DisplaySettings display;
  std::map<int, Capture> got;
  {
    std::lock_guard<std::mutex> lock(captures_mutex);
    // Captures made for another request are not used.
    if (captures_request == asked)
      got = captures;
  }
  if (!session_layout(grid_w, grid_h, display))
    return answer_all(false, "No session has been started");
  std::string png;
  bool ended = session_current_state() != SESSION_ACTIVE;
  // After the job ends, no capture is shown and every tile gets the ended mark.
  if (ended)
    got.clear();
  if (!compose(grid_w, grid_h, display, got, ended, png))
    return answer_all(false, "The picture of the wall could not be made");
  answer_all(true, png);
}

static gboolean look(gpointer) {
  size_t count;
  {
    std::lock_guard<std::mutex> lock(captures_mutex);
    count = captures_request == asked ? captures.size() : 0;
  }
  int grid_w = 0, grid_h = 0;
  DisplaySettings display;
  // Captures are kept by tile, so the count is of distinct tiles.
  bool all = session_layout(grid_w, grid_h, display) &&
             count >= static_cast<size_t>(grid_w) * static_cast<size_t>(grid_h);
  // Polling continues only while the session is active, some tile is missing and the deadline has
  // not passed.
  if (!all && session_current_state() == SESSION_ACTIVE && g_get_monotonic_time() < deadline)
    return G_SOURCE_CONTINUE;
  finish();
  return G_SOURCE_REMOVE;
}

void request_wall_preview(PreviewDone done) {
  waiting.push_back(std::move(done));
  // An earlier request is still under way, and this callback is answered together with it.
  if (waiting.size() > 1)
    return; // joins the request under way
  if (session_current_state() != SESSION_ACTIVE) {
    // Before any start there is no wall; after one, its tiles show as ended.
    g_idle_add(
        [](gpointer) -> gboolean {
          finish();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return;
  }
  // The request's number tells this request's captures apart from older ones, and the wait is
  // bounded to 500 ms.
  asked = session_capture_request();
  deadline = g_get_monotonic_time() + gint64(PREVIEW_WAIT_MS) * 1000;
  g_timeout_add(LOOK_MS, look, nullptr);
}
