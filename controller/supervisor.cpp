#include "supervisor.h"

#include "activity_log.h"
#include "recorder.h"
#include "session.h"
#include "slideshow.h"
#include "view_mirror.h"

#include <glib.h>
#include <string>
#include <vector>

namespace {
enum class Phase { OFF, WATCHING, WAITING, STARTING, STOPPED };

Phase phase = Phase::OFF;
int failures_in_a_row = 0; // attempts since the session was last healthy
int attempts = 0;          // every attempt since the controller started
guint attempt_timer = 0;
gint64 next_attempt_at = 0;  // monotonic µs, while WAITING
gint64 session_began_at = 0; // monotonic µs of the last start that made a session
std::string last_outcome;    // of the last attempt
bool starting_ourselves = false;
bool first_start = false; // the session the controller starts as it comes up

// What the ended session showed, to show it again.
int grid_width = 0, grid_height = 0, one_screen = 1;
std::string image;
MirroredView view;

std::string first_error;
void collect(NoticeKind kind, const char *message) {
  if (kind != NOTICE_INFO && first_error.empty())
    first_error = message;
}

void tell(const std::string &text, int kind) {
  log_append(("Supervision: " + text + "\n").c_str(), kind);
  recorder_note(("supervision: " + text).c_str());
}

void restore_picture() {
  if (slideshow_running() || image.empty())
    return; // a running slideshow shows its own picture on the session's start
  first_error.clear();
  session_load(collect, image.c_str(), [](int loaded) {
    if (!loaded) {
      tell("the picture " + image + " could not be loaded again: " + first_error, LOG_FAILURE);
      return;
    }
    for (const std::string &text : view_restore_texts(view))
      session_send_text(collect, text);
  });
}

void schedule();

gboolean attempt(gpointer) {
  attempt_timer = 0;
  if (phase != Phase::WAITING)
    return G_SOURCE_REMOVE;
  if (session_busy()) { // the window is in one of its dialogs: after it
    attempt_timer = g_timeout_add(50, attempt, nullptr);
    return G_SOURCE_REMOVE;
  }
  std::string grid = std::to_string(grid_width) + " x " + std::to_string(grid_height);
  std::string number;
  if (first_start) {
    number = "first start";
    tell("starting a " + grid + " session", LOG_TEXT);
  } else {
    number = "attempt " + std::to_string(++attempts);
    tell(number + ": starting a " + grid + " session again", LOG_TEXT);
  }
  if (!first_start)
    ++failures_in_a_row; // the first start is no failure: a session that ends soon waits 1 s
  first_start = false;
  phase = Phase::STARTING;
  first_error.clear();
  starting_ourselves = true;
  // The start takes its turn among the operations; its outcome comes later, from the main loop.
  session_start_grid(collect, grid_width, grid_height, one_screen, [number](int started) {
    starting_ourselves = false;
    if (phase != Phase::STARTING) // the operator stopped it meanwhile
      return;
    if (started) {
      phase = Phase::WATCHING;
      last_outcome =
          number == "first start" ? "the session is active" : "the session is active again";
      tell(number + ": " + last_outcome, LOG_TEXT);
      restore_picture();
    } else {
      std::string why = first_error.substr(0, first_error.find('\n'));
      last_outcome = "failed" + (why.empty() ? std::string() : ": " + why);
      tell(number + ": " + last_outcome, LOG_FAILURE);
      schedule();
    }
  });
  return G_SOURCE_REMOVE;
}

void schedule() {
  int wait = supervisor_backoff_seconds(failures_in_a_row + 1);
  phase = Phase::WAITING;
  next_attempt_at = g_get_monotonic_time() + gint64(wait) * G_USEC_PER_SEC;
  if (attempt_timer != 0)
    g_source_remove(attempt_timer);
  attempt_timer = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait), attempt,
                                             nullptr, nullptr);
  tell("starting the session again in " + std::to_string(wait) + " s", LOG_TEXT);
}
} // namespace

int supervisor_backoff_seconds(int attempt) {
  int wait = SUPERVISE_FIRST_WAIT_S;
  for (int i = 1; i < attempt && wait < SUPERVISE_LONGEST_WAIT_S; ++i)
    wait *= 2;
  return wait < SUPERVISE_LONGEST_WAIT_S ? wait : SUPERVISE_LONGEST_WAIT_S;
}

void supervisor_enable() {
  if (phase != Phase::OFF)
    return;
  // The wall comes up with the controller: the grid, screen mode and picture of the settings
  // (or the slideshow where it was), as soon as the main loop runs.
  Settings settings = session_settings();
  grid_width = settings.grid_width;
  grid_height = settings.grid_height;
  one_screen = settings.one_screen;
  image = settings.image;
  view = MirroredView{};
  view.zoom_step = settings.zoom_step * 0.01;
  view.pan_step = settings.pan_step;
  phase = Phase::WAITING;
  first_start = true;
  next_attempt_at = g_get_monotonic_time();
  attempt_timer = g_idle_add(attempt, nullptr);
}

bool supervisor_enabled() { return phase != Phase::OFF; }

void supervisor_session_started() {
  if (phase == Phase::OFF)
    return;
  session_began_at = g_get_monotonic_time();
  if (!starting_ourselves) { // the operator's start: supervision (again) from here
    if (attempt_timer != 0)
      g_source_remove(attempt_timer);
    attempt_timer = 0;
    failures_in_a_row = 0;
    phase = Phase::WATCHING;
  }
}

void supervisor_job_ended() {
  if (phase != Phase::WATCHING)
    return;
  if (g_get_monotonic_time() - session_began_at >= gint64(SUPERVISE_HEALED_S) * G_USEC_PER_SEC)
    failures_in_a_row = 0;
  session_last_grid(grid_width, grid_height, one_screen);
  image = session_last_image();
  view = view_mirror_current();
  schedule();
}

bool supervisor_operator_stop() {
  if (phase == Phase::OFF || phase == Phase::STOPPED)
    return false;
  bool was_waiting = phase == Phase::WAITING;
  if (attempt_timer != 0)
    g_source_remove(attempt_timer);
  attempt_timer = 0;
  phase = Phase::STOPPED;
  last_outcome = "ended by the operator";
  tell("ended by the operator's stop", LOG_TEXT);
  return was_waiting;
}

std::string supervisor_status_json() {
  if (phase == Phase::OFF)
    return "";
  static const char *const names[] = {"off", "watching", "waiting", "starting", "stopped"};
  std::string out = std::string("{\"state\":\"") + names[static_cast<int>(phase)] + "\"";
  out += ",\"attempts\":" + std::to_string(attempts);
  if (phase == Phase::WAITING) {
    gint64 left = next_attempt_at - g_get_monotonic_time();
    out += ",\"next_in_ms\":" + std::to_string(left > 0 ? left / 1000 : 0);
  }
  std::string outcome;
  for (char c : last_outcome)
    if (c == '"' || c == '\\')
      outcome += std::string("\\") + c;
    else if (static_cast<unsigned char>(c) >= 0x20)
      outcome += c;
  out += ",\"last\":" + (last_outcome.empty() ? std::string("null") : "\"" + outcome + "\"");
  return out + "}";
}
