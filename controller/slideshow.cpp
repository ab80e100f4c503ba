#include "slideshow.h"

#include "activity_log.h"
#include "commands.h"
#include "json_text.h"
#include "slideshow_list.h"
#include "tile_reports.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <glib.h>
#include <sstream>
#include <unistd.h>
#include <vector>

static constexpr int CHECK_MS = 100; // how often a picture's outcome is asked for
// While the window is in an operation (one of its dialogs), the show's own wait for it.
static constexpr int BUSY_RETRY_MS = 50;
// A change to a prepared picture is sent this long before its time: the tiles draw it at once
// and show it, all in the same frame, when the time comes.
static constexpr int SWITCH_LEAD_MS = 250;

static const char *const NO_SESSION = "No active session found!\nPlease start display grid first";

static SlideshowState show;
static bool have_show = false;
static std::mt19937 shuffler{static_cast<unsigned>(g_get_real_time())};
static guint due_timer = 0, check_timer = 0, show_idle = 0;
// When the picture on show has had its time (monotonic microseconds).
static gint64 due_at = 0;
static bool own_load = false;   // the load being sent is the show's
static int shown_load = 0;      // the session's load count at the show's last load
static int pending_request = 0; // the status request that asks for its outcome
static size_t skipped_in_a_row = 0;
static bool save_failed = false;

// The next picture, prepared on the tiles while the current one is on show: when its time
// comes they show it at once. A load sent meanwhile (the operator's) drops it on the tiles.
static constexpr int PRELOAD_CHECK_MS = 200; // how often its outcome is asked for
enum class Prepared { waiting, ready, no_room };
static std::string prepared; // the picture asked for; empty: none
static Prepared prepared_state = Prepared::waiting;
static int preloads_sent = 0;    // in this session: the tiles count theirs
static int prepared_at_load = 0; // the session's load count when it was asked for
static guint preload_timer = 0;
static int preload_request = 0;
static bool told_no_room = false; // that pictures are loaded instead: said once a show
// Pictures after the current one that the tiles refused to prepare: skipped when their time
// comes, as a refused load would be, while the one after them is prepared.
struct RefusedAhead {
  std::string file, why;
};
static std::deque<RefusedAhead> refused_ahead;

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
  cancel(preload_timer);
  pending_request = 0;
  preload_request = 0;
}

// Whether what was prepared is still on the tiles: no load since it was asked for.
static bool prepared_valid() {
  return !prepared.empty() && prepared_at_load == session_loads_sent();
}

static void forget_prepared() {
  cancel(preload_timer);
  preload_request = 0;
  prepared.clear();
  prepared_state = Prepared::waiting;
  refused_ahead.clear();
}

static void prepare_next();

// Asks the tiles how the preload went until each has said.
static gboolean preload_check(gpointer) {
  if (!show.running || session_current_state() != SESSION_ACTIVE || !prepared_valid()) {
    preload_timer = 0;
    preload_request = 0;
    return G_SOURCE_REMOVE;
  }
  if (session_busy())
    return G_SOURCE_CONTINUE;
  if (preload_request == 0) {
    preload_request = session_status_request();
    return preload_request != 0 ? G_SOURCE_CONTINUE : (preload_timer = 0, G_SOURCE_REMOVE);
  }
  if (!session_status_answered(preload_request))
    return G_SOURCE_CONTINUE;
  preload_request = 0;
  TileReports reports = tile_reports_snapshot();
  bool all = !reports.tiles.empty(), no_room = false;
  int refused_by = 0;
  for (const auto &[tile, report] : reports.tiles) {
    if (report.preloads < preloads_sent)
      all = false;
    else if (report.preload == "full")
      no_room = true;
    else if (report.preload != "ready" && refused_by == 0)
      refused_by = tile;
  }
  if (!all)
    return G_SOURCE_CONTINUE;
  preload_timer = 0;
  if (no_room) {
    prepared_state = Prepared::no_room;
    if (!told_no_room)
      note(prepared + " does not fit in the tiles' memory beside the picture on show; "
                      "pictures that do not are loaded when their time comes");
    told_no_room = true;
  } else if (refused_by != 0) {
    refused_ahead.push_back({prepared, "tile " + std::to_string(refused_by) + " refused it"});
    prepared.clear();
    prepare_next();
  } else {
    prepared_state = Prepared::ready;
  }
  return G_SOURCE_REMOVE;
}

// Asks the tiles to prepare the picture after the current one (and after those they refused).
static void prepare_next() {
  if (!show.running || session_current_state() != SESSION_ACTIVE)
    return;
  SlideshowState ahead = show;
  for (size_t step = 0; step <= refused_ahead.size(); ++step) {
    bool wrapped = false;
    int next = slideshow_step(ahead, +1, wrapped);
    if (next < 0 || (wrapped && show.shuffle)) // a new round's order is not known yet
      return;
    ahead.position = next;
  }
  if (ahead.position == show.position)
    return;
  const std::string file = show.files[static_cast<size_t>(ahead.position)];
  char code[CODE_LENGTH + 1];
  formatCode(code, CMD_PRELOAD_IMAGE);
  std::string text = std::string(code) + " " + file;
  if (text.size() > static_cast<size_t>(TEXT_MAX))
    return;
  first_error.clear();
  // Sent in its turn; a text that cannot go out leaves nothing prepared.
  session_send_text(collect, text, [file](int sent) {
    if (!sent && prepared == file)
      forget_prepared();
  });
  prepared = file;
  prepared_state = Prepared::waiting;
  prepared_at_load = session_loads_sent();
  ++preloads_sent;
  preload_timer = g_timeout_add(PRELOAD_CHECK_MS, preload_check, nullptr);
}

// After a change has shown on every tile (or the operator's load was sent): the next picture
// is prepared from scratch.
static void start_preload() {
  forget_prepared();
  prepare_next();
}

static gboolean preload_later(gpointer) {
  if (session_busy())
    return G_SOURCE_CONTINUE;
  preload_timer = 0;
  start_preload();
  return G_SOURCE_REMOVE;
}

static void show_current(gint64 due = 0);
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

// The change is near: a picture that every tile has prepared is sent now, to show at its time;
// otherwise the change waits for its time and goes as it does without one.
static gboolean due_soon(gpointer) {
  due_timer = 0;
  if (!show.running || session_current_state() != SESSION_ACTIVE)
    return G_SOURCE_REMOVE;
  gint64 left_ms = (due_at - g_get_monotonic_time()) / 1000;
  bool ready = prepared_valid() && prepared_state == Prepared::ready;
  if (ready && session_busy() && left_ms > 2 * BUSY_RETRY_MS) {
    due_timer = g_timeout_add(BUSY_RETRY_MS, due_soon, nullptr);
    return G_SOURCE_REMOVE;
  }
  if (!ready || session_busy()) {
    due_timer = g_timeout_add(left_ms > 0 ? static_cast<guint>(left_ms) : 0, due, nullptr);
    return G_SOURCE_REMOVE;
  }
  cancel_all();
  if (advance(+1))
    show_current(due_at);
  return G_SOURCE_REMOVE;
}

// The picture on show has its time from `from` (0: now).
static void arm_due(gint64 from = 0) {
  cancel(due_timer);
  if (!show.running)
    return;
  gint64 now = g_get_monotonic_time();
  due_at = (from > 0 ? from : now) + std::llround(show.every * G_USEC_PER_SEC);
  gint64 soon_ms = (due_at - now) / 1000 - SWITCH_LEAD_MS;
  due_timer = g_timeout_add(soon_ms > 0 ? static_cast<guint>(soon_ms) : 0, due_soon, nullptr);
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
  start_preload();
  return G_SOURCE_REMOVE;
}

// Shows the picture at the show's position: now, or a prepared one at `due` (monotonic
// microseconds; 0: now).
static void show_current(gint64 due) {
  cancel_all();
  if (!show.running || session_current_state() != SESSION_ACTIVE || show.files.empty())
    return;
  // Pictures refused while they were prepared are skipped now, as if their loads were refused.
  while (!refused_ahead.empty() && prepared_at_load == session_loads_sent() &&
         refused_ahead.front().file == show.files[static_cast<size_t>(show.position)] &&
         skipped_in_a_row < show.files.size()) {
    note("skipped " + refused_ahead.front().file + " (" + refused_ahead.front().why + ")",
         LOG_FAILURE);
    refused_ahead.pop_front();
    ++skipped_in_a_row;
    if (!advance(+1))
      return;
  }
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
  bool use_prepared = prepared_valid() && prepared == file && prepared_state == Prepared::ready;
  if (!use_prepared)
    due = 0;
  forget_prepared();
  first_error.clear();
  own_load = true;
  // The change takes its turn among the operations; what follows waits until its text went out.
  auto sent_then = [file, due](int sent) {
    own_load = false;
    if (!sent) {
      if (session_current_state() == SESSION_ACTIVE) {
        std::string why = first_error.substr(0, first_error.find('\n'));
        skip(file, why.empty() ? "not sent" : why);
      }
      return;
    }
    shown_load = session_loads_sent();
    // A change sent ahead has its time from when it shows; its outcome is asked for (and the
    // next picture prepared) once it has shown.
    gint64 ahead_ms = std::max<gint64>(0, (due - g_get_monotonic_time()) / 1000);
    arm_due(due);
    check_timer = g_timeout_add(CHECK_MS + static_cast<guint>(ahead_ms), check, nullptr);
  };
  if (use_prepared)
    session_show_prepared(collect, file.c_str(), sent_then, due);
  else
    session_load(collect, file.c_str(), sent_then);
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
  forget_prepared();
  show = next;
  have_show = true;
  skipped_in_a_row = 0;
  told_no_room = false;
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
  forget_prepared();
  preloads_sent = 0;
  if (slideshow_running())
    schedule_show();
}

void slideshow_load_sent(const std::string &) {
  if (own_load || !slideshow_running())
    return;
  // The operator's picture has its full time before the show goes on; it dropped what the
  // tiles had prepared, so the next picture is prepared again after it.
  cancel(check_timer);
  pending_request = 0;
  forget_prepared();
  arm_due();
  preload_timer = g_timeout_add(CHECK_MS, preload_later, nullptr);
}

std::string slideshow_status_json() {
  if (!have_show)
    return "";
  char every[32];
  std::snprintf(every, sizeof every, "%g", show.every);
  std::string out = "{\"running\":" + std::string(show.running ? "true" : "false");
  out += ",\"source\":" + json_quoted(show.source);
  out += std::string(",\"every\":") + every;
  out += std::string(",\"shuffle\":") + (show.shuffle ? "true" : "false");
  out += std::string(",\"loop\":") + (show.loop ? "true" : "false");
  out += ",\"position\":" + std::to_string(show.position);
  out += ",\"current\":" + json_quoted(show.files[static_cast<size_t>(show.position)]);
  // The next picture once every tile has it ready to show.
  bool ready = prepared_valid() && prepared_state == Prepared::ready;
  out += ",\"prepared\":" + (ready ? json_quoted(prepared) : std::string("null"));
  out += ",\"files\":[";
  for (size_t i = 0; i < show.files.size(); ++i) {
    if (i > 0)
      out += ',';
    out += json_quoted(show.files[i]);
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
