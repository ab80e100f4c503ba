#include "slideshow.h"

#include "activity_log.h"
#include "slideshow_list.h"
#include "tile_reports.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <glib.h>
#include <sstream>
#include <unistd.h>
#include <vector>

static constexpr int CHECK_MS = 100; // how often a picture's outcome is asked for
// While the window is in an operation (one of its dialogs), the show's own wait for it.
static constexpr int BUSY_RETRY_MS = 50;

static const char *const NO_SESSION = "No active session found!\nPlease start display grid first";

static SlideshowState show;
static bool have_show = false;
static std::mt19937 shuffler{static_cast<unsigned>(g_get_real_time())};
static guint due_timer = 0, check_timer = 0, show_idle = 0;
static bool own_load = false;   // the load being sent is the show's
static int shown_load = 0;      // the session's load count at the show's last load
static int pending_request = 0; // the status request that asks for its outcome
static size_t skipped_in_a_row = 0;
static bool save_failed = false;

static std::string first_error;
static void collect(NoticeKind kind, const char *message) {
  if (kind != NOTICE_INFO && first_error.empty())
    first_error = message;
}

static void note(const std::string &line, int kind = LOG_TEXT) {
  log_append(("Slideshow: " + line + "\n").c_str(), kind);
}

static void save() {
  std::string temporary = std::string(SLIDESHOW_FILE) + ".new";
  std::string text = slideshow_state_text(show);
  FILE *file = std::fopen(temporary.c_str(), "w");
  bool ok = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (file != nullptr)
    ok = std::fclose(file) == 0 && ok;
  ok = ok && std::rename(temporary.c_str(), SLIDESHOW_FILE) == 0;
  if (!ok) {
    std::remove(temporary.c_str());
    if (!save_failed)
      note(std::string("cannot write ") + SLIDESHOW_FILE + "; the show is not kept", LOG_FAILURE);
  }
  save_failed = !ok;
}

static void cancel(guint &source) {
  if (source != 0)
    g_source_remove(source);
  source = 0;
}

static void cancel_all() {
  cancel(due_timer);
  cancel(check_timer);
  cancel(show_idle);
  pending_request = 0;
}

static void show_current();
static void schedule_show();

static gboolean show_later(gpointer) {
  show_idle = 0;
  if (session_busy()) {
    show_idle = g_timeout_add(BUSY_RETRY_MS, show_later, nullptr);
    return G_SOURCE_REMOVE;
  }
  show_current();
  return G_SOURCE_REMOVE;
}

static void schedule_show() {
  if (show_idle == 0)
    show_idle = g_idle_add(show_later, nullptr);
}

// Moves one picture on; false when a show that does not loop has come to its end.
static bool advance(int direction) {
  bool wrapped = false;
  int next = slideshow_step(show, direction, wrapped);
  if (next < 0) {
    show.running = false;
    cancel_all();
    note("shown to its end");
    save();
    return false;
  }
  if (wrapped && show.shuffle && direction > 0) {
    std::string last = show.files[static_cast<size_t>(show.position)];
    slideshow_shuffle(show.files, shuffler, last);
  }
  show.position = next;
  return true;
}

static void skip(const std::string &file, const std::string &why) {
  note("skipped " + file + " (" + why + ")", LOG_FAILURE);
  ++skipped_in_a_row;
  cancel_all();
  if (advance(+1))
    schedule_show();
}

static gboolean due(gpointer) {
  due_timer = 0;
  if (session_busy()) {
    due_timer = g_timeout_add(BUSY_RETRY_MS, due, nullptr);
    return G_SOURCE_REMOVE;
  }
  cancel_all();
  if (!show.running || session_current_state() != SESSION_ACTIVE)
    return G_SOURCE_REMOVE;
  if (advance(+1))
    show_current();
  return G_SOURCE_REMOVE;
}

static void arm_due() {
  cancel(due_timer);
  if (show.running)
    due_timer = g_timeout_add(static_cast<guint>(std::lround(show.every * 1000)), due, nullptr);
}

// Asks the tiles how the show's last load went until each has said: a refusal skips the
// picture at once.
static gboolean check(gpointer) {
  if (!show.running || session_current_state() != SESSION_ACTIVE ||
      session_loads_sent() != shown_load) {
    check_timer = 0;
    pending_request = 0;
    return G_SOURCE_REMOVE;
  }
  if (session_busy())
    return G_SOURCE_CONTINUE;
  if (pending_request == 0) {
    pending_request = session_status_request();
    return pending_request != 0 ? G_SOURCE_CONTINUE : (check_timer = 0, G_SOURCE_REMOVE);
  }
  if (!session_status_answered(pending_request))
    return G_SOURCE_CONTINUE;
  pending_request = 0;
  TileReports reports = tile_reports_snapshot();
  bool all = !reports.tiles.empty();
  for (const auto &[tile, report] : reports.tiles) {
    if (report.loads < shown_load) {
      all = false;
    } else if (report.outcome == "refused" || report.outcome == "none") {
      check_timer = 0;
      skip(show.files[static_cast<size_t>(show.position)],
           "tile " + std::to_string(tile) + " refused it");
      return G_SOURCE_REMOVE;
    }
  }
  if (!all)
    return G_SOURCE_CONTINUE;
  skipped_in_a_row = 0;
  check_timer = 0;
  return G_SOURCE_REMOVE;
}

static void show_current() {
  cancel_all();
  if (!show.running || session_current_state() != SESSION_ACTIVE || show.files.empty())
    return;
  save();
  if (skipped_in_a_row >= show.files.size()) {
    skipped_in_a_row = 0;
    char every[32];
    std::snprintf(every, sizeof every, "%g", show.every);
    note(std::string("none of its pictures could be shown; it tries again in ") + every + " s",
         LOG_FAILURE);
    arm_due();
    return;
  }
  const std::string file = show.files[static_cast<size_t>(show.position)];
  first_error.clear();
  own_load = true;
  // The load takes its turn among the operations; what follows waits until its text went out.
  session_load(collect, file.c_str(), [file](int sent) {
    own_load = false;
    if (!sent) {
      if (session_current_state() == SESSION_ACTIVE) {
        std::string why = first_error.substr(0, first_error.find('\n'));
        skip(file, why.empty() ? "not sent" : why);
      }
      return;
    }
    shown_load = session_loads_sent();
    arm_due();
    check_timer = g_timeout_add(CHECK_MS, check, nullptr);
  });
}

void slideshow_restore() {
  std::ifstream in(SLIDESHOW_FILE);
  if (!in)
    return;
  std::stringstream text;
  text << in.rdbuf();
  std::string reason;
  if (!slideshow_state_parse(text.str(), show, reason)) {
    note(std::string(SLIDESHOW_FILE) + " ignored: " + reason, LOG_FAILURE);
    return;
  }
  have_show = true;
  if (show.running)
    note("goes on with picture " + std::to_string(show.position + 1) + " of " +
         std::to_string(show.files.size()) + " from " + show.source + " when a session starts");
}

bool slideshow_running() { return have_show && show.running; }

int slideshow_show(Notify notify, const ShowOptions &options) {
  if (options.stop) {
    if (!slideshow_running()) {
      notify(NOTICE_ERROR, "No slideshow is running");
      return 0;
    }
    show.running = false;
    cancel_all();
    save();
    note("stopped");
    return 1;
  }
  std::string source = options.source;
  if (source[0] != '/') {
    char *here = g_get_current_dir();
    source = std::string(here) + "/" + source;
    g_free(here);
  }
  SlideshowState next;
  std::string reason;
  if (!slideshow_list(source, next.files, reason)) {
    notify(NOTICE_ERROR, reason.c_str());
    return 0;
  }
  next.source = source;
  next.every = options.every;
  next.shuffle = options.shuffle;
  next.loop = options.loop;
  next.running = true;
  if (next.shuffle)
    slideshow_shuffle(next.files, shuffler);
  cancel_all();
  show = next;
  have_show = true;
  skipped_in_a_row = 0;
  char every[32];
  std::snprintf(every, sizeof every, "%g", show.every);
  bool active = session_current_state() == SESSION_ACTIVE;
  note(std::to_string(show.files.size()) + " pictures from " + source + ", each for " + every +
       " s" + (show.shuffle ? ", shuffled" : "") + (show.loop ? "" : ", once") +
       (active ? "" : "; it starts with the next session"));
  save();
  show_current();
  return 1;
}

int slideshow_move(Notify notify, int direction) {
  if (!have_show) {
    notify(NOTICE_ERROR, "There is no slideshow");
    return 0;
  }
  if (session_current_state() != SESSION_ACTIVE) {
    notify(NOTICE_ERROR, NO_SESSION);
    return 0;
  }
  bool was_running = show.running;
  show.running = true; // a stopped show's pictures can still be stepped through
  bool moved = advance(direction);
  if (!moved) {
    show.running = was_running;
    notify(NOTICE_ERROR, direction > 0 ? "The slideshow is at its last picture"
                                       : "The slideshow is at its first picture");
    return 0;
  }
  skipped_in_a_row = 0;
  show_current();
  if (!was_running) {
    show.running = false;
    cancel_all();
    save();
  }
  return 1;
}

void slideshow_session_started() {
  if (slideshow_running())
    schedule_show();
}

void slideshow_load_sent(const std::string &) {
  if (own_load || !slideshow_running())
    return;
  // The operator's picture has its full time before the show goes on.
  cancel(check_timer);
  pending_request = 0;
  arm_due();
}

static std::string json_string(const std::string &raw) {
  char *valid = g_utf8_make_valid(raw.c_str(), static_cast<gssize>(raw.size()));
  std::string out = "\"";
  for (const char *p = valid; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  g_free(valid);
  return out + "\"";
}

std::string slideshow_status_json() {
  if (!have_show)
    return "";
  char every[32];
  std::snprintf(every, sizeof every, "%g", show.every);
  std::string out = "{\"running\":" + std::string(show.running ? "true" : "false");
  out += ",\"source\":" + json_string(show.source);
  out += std::string(",\"every\":") + every;
  out += std::string(",\"shuffle\":") + (show.shuffle ? "true" : "false");
  out += std::string(",\"loop\":") + (show.loop ? "true" : "false");
  out += ",\"position\":" + std::to_string(show.position);
  out += ",\"current\":" + json_string(show.files[static_cast<size_t>(show.position)]);
  out += ",\"files\":[";
  for (size_t i = 0; i < show.files.size(); ++i) {
    if (i > 0)
      out += ',';
    out += json_string(show.files[i]);
  }
  return out + "]}";
}

static std::vector<std::string> words_after_command(const std::string &line) {
  std::vector<std::string> words;
  gchar **parts = g_strsplit_set(line.c_str(), " \t", -1);
  for (gchar **part = parts; *part != nullptr; ++part)
    if (**part != '\0')
      words.push_back(*part);
  g_strfreev(parts);
  if (!words.empty())
    words.erase(words.begin());
  return words;
}

static std::string answer(int ok) {
  if (ok)
    return "ok";
  std::string reason = first_error.empty() ? "failed" : first_error;
  for (char &c : reason)
    if (c == '\n')
      c = ' ';
  return "error: " + reason;
}

std::string control_show(const std::string &line) {
  ShowOptions options;
  std::string reason;
  if (!parse_show_options(words_after_command(line), options, reason))
    return "error: " + reason;
  first_error.clear();
  return answer(slideshow_show(collect, options));
}

std::string control_next(const std::string &) {
  first_error.clear();
  return answer(slideshow_move(collect, +1));
}

std::string control_previous(const std::string &) {
  first_error.clear();
  return answer(slideshow_move(collect, -1));
}
