/*
 * Turns one control line into a Request and hands it to that command's handler. The line is split
 * into words, the command's row is found in CONTROL_COMMANDS and its handler in HANDLERS, and the
 * word count is checked against the row's limits. Handlers check their own arguments and call the
 * session functions with an Answer's notify and when_done pair, so the first non-info notice
 * becomes the error reason. Display settings, quit and the slideshow commands are queued through
 * operation_run so that they take their turn. Status is answered from the main loop once the tiles
 * have reported or a deadline has passed.
 */
#include "command_runner.h"

#include "commands.h"
#include "control_commands.h"
#include "display_config.h"
#include "operation_queue.h"
#include "session.h"
#include "slideshow.h"
#include "startup.h"
#include "view_command.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <memory>
#include <vector>

// Milliseconds: status_ready turns it into microseconds for the g_get_monotonic_time deadline, so
// 1500 ms becomes 1,500,000 µs.
static constexpr int STATUS_WAIT_MS = 1500; // longest wait for the tiles' reports
static constexpr int STATUS_POLL_MS = 5;

namespace {
// One command line, taken apart.
struct Request {
  // Points into CONTROL_COMMANDS, so usage and word limits come from that table's row.
  const ControlCommand *command;
  std::vector<std::string> words; // after the command's own word
  std::string rest;               // the rest of the line, for a command that takes it whole
};

using Handler = void (*)(const Request &request, const CommandAnswer &done);

// What an operation reports first makes the answer's reason; infos make none.
struct Answer {
  // Shared, so the notify and when_done closures made from one Answer see the same text even after
  // the Answer itself is gone.
  std::shared_ptr<std::string> reason = std::make_shared<std::string>();

  // Keeps only the first warning or failure. Later notices and every NOTICE_INFO leave the reason
  // as it is.
  Notify notify() const {
    auto first = reason;
    return [first](NoticeKind kind, const char *message) {
      if (kind != NOTICE_INFO && first->empty())
        *first = message;
    };
  }

  // Maps the session's result to an answer line. Nonzero gives "ok". Zero gives "error: " followed
  // by the first reported reason, or "error: failed" when nothing was reported.
  Done when_done(CommandAnswer done) const {
    auto first = reason;
    return [first, done = std::move(done)](int ok) {
      done(ok ? std::string("ok") : "error: " + (first->empty() ? std::string("failed") : *first));
    };
  }
};
} // namespace

static std::string usage_error(const Request &request, const std::string &detail = "") {
  return std::string("error: usage: ") + request.command->usage + detail;
}

// g_ascii_strtod reads '.' as the decimal point whatever the locale is. Empty text, trailing
// characters ("1.5x") and infinities or NaN are refused.
static bool number(const std::string &text, double &value) {
  char *end = nullptr;
  value = g_ascii_strtod(text.c_str(), &end);
  return !text.empty() && end != nullptr && *end == '\0' && std::isfinite(value);
}

// The ±1,000,000 bound keeps the cast to int from overflowing. Any trailing character ("3x")
// refuses the text.
static bool whole_number(const std::string &text, int &value) {
  char *end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || end == nullptr || *end != '\0' || n < -1000000 || n > 1000000)
    return false;
  value = static_cast<int>(n);
  return true;
}

// Splits on spaces and tabs. A run of separators yields no empty words, so "zoom  in" gives
// ["zoom", "in"].
static std::vector<std::string> split_words(const std::string &line) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < line.size()) {
    size_t end = line.find_first_of(" \t", start);
    if (end == std::string::npos)
      end = line.size();
    if (end > start)
      words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

static void run_start(const Request &request, const CommandAnswer &done) {
  Answer answer;
  if (request.words.empty())
    return session_start(answer.notify(), answer.when_done(done));
  // run_control_command refuses a count of 1, so words holds 2 or 3 here and words[1] exists. A
  // third word "full" gives one_screen 0, "window" gives 1, and no third word leaves -1.
  int width = 0, height = 0, one_screen = -1;
  if (!whole_number(request.words[0], width) || !whole_number(request.words[1], height))
    return done(usage_error(request));
  if (request.words.size() == 3) {
    if (request.words[2] != "full" && request.words[2] != "window")
      return done(usage_error(request));
    one_screen = request.words[2] == "full" ? 0 : 1;
  }
  session_start_grid(answer.notify(), width, height, one_screen, answer.when_done(done));
}

static void run_stop(const Request &, const CommandAnswer &done) {
  Answer answer;
  session_stop(answer.notify(), answer.when_done(done));
}

static void run_load(const Request &request, const CommandAnswer &done) {
  Answer answer;
  session_load(answer.notify(), request.rest.c_str(), answer.when_done(done));
}

// zoom in|out|reset, pan up|down|left|right|centre: the buttons' codes.
static void run_button(const Request &request, const CommandAnswer &done) {
  static const struct {
    const char *verb, *word;
    int code;
  } codes[] = {{"zoom", "in", CMD_ZOOM_IN},       {"zoom", "out", CMD_ZOOM_OUT},
               {"zoom", "reset", CMD_ZOOM_RESET}, {"pan", "up", CMD_PAN_UP},
               {"pan", "down", CMD_PAN_DOWN},     {"pan", "left", CMD_PAN_LEFT},
               {"pan", "right", CMD_PAN_RIGHT},   {"pan", "centre", CMD_PAN_RESET},
               {"pan", "center", CMD_PAN_RESET}};
  for (const auto &entry : codes) {
    // The command's own word picks the verb, so "pan in" matches no row and gets the usage error.
    if (std::strcmp(request.command->word, entry.verb) == 0 && request.words[0] == entry.word) {
      Answer answer;
      return session_send_code(answer.notify(), entry.code, answer.when_done(done));
    }
  }
  done(usage_error(request));
}

static void run_step(const Request &request, const CommandAnswer &done) {
  const std::string verb = request.command->word;
  double value = 0;
  // The range comes from STEP_MIN and STEP_MAX, while the message text is fixed.
  if (!number(request.words[0], value) || value < STEP_MIN || value > STEP_MAX)
    return done("error: " + verb + " takes a number from 0 to 1000");
  Answer answer;
  if (verb == "zoom-step")
    session_zoom_step(answer.notify(), &value, answer.when_done(done));
  else
    session_pan_step(answer.notify(), &value, answer.when_done(done));
}

static void run_view(const Request &request, const CommandAnswer &done) {
  double zoom = 0, pan_x = 0, pan_y = 0;
  // The zoom value is only checked to be a finite number. The pans are bounded by VIEW_PAN_LIMIT
  // in either direction.
  if (!number(request.words[0], zoom) || !number(request.words[1], pan_x) ||
      !number(request.words[2], pan_y) || std::fabs(pan_x) > VIEW_PAN_LIMIT ||
      std::fabs(pan_y) > VIEW_PAN_LIMIT)
    return done(usage_error(request, " (numbers; pans in window pixels, at most " +
                                         std::to_string(static_cast<long>(VIEW_PAN_LIMIT)) +
                                         " either way)"));
  Answer answer;
  session_view(answer.notify(), zoom, pan_x, pan_y, answer.when_done(done));
}

// bezel, fit, orient: as the Configuration tab's, for the next start, kept in display.conf.
static void run_display_setting(const Request &request, const CommandAnswer &done) {
  DisplaySettings display = display_config_current();
  const std::string verb = request.command->word;
  const std::string &argument = request.words[0];
  // Works on a copy of the current settings. Bezel joins its two words with a space for
  // parseBezel, as in "bezel 10 20" giving "10 20".
  bool ok = verb == "bezel" ? parseBezel((argument + " " + request.words[1]).c_str(),
                                         display.bezel_width, display.bezel_height)
            : verb == "fit" ? parseFit(argument.c_str(), display.keep)
                            : parseOrient(argument.c_str(), display.orient);
  if (!ok)
    return done(usage_error(
        request, verb == "bezel" ? " (pixels, 0 to " + std::to_string(MAX_BEZEL) + ")" : ""));
  // The copy is applied only when the operation's turn comes. Nothing is changed when parsing
  // fails.
  operation_run([display, done](OperationFinish finish) {
    display_config_set(display);
    done("ok");
    finish();
  });
}

namespace {
struct StatusWait {
  int request;
  gint64 deadline;
  CommandAnswer done;
};
} // namespace

// Polls every STATUS_POLL_MS until the tiles have answered or the deadline passes, then answers
// with whatever status JSON is held by then. done is moved out before wait is deleted because it
// lives inside wait.
static gboolean status_ready(gpointer data) {
  auto *wait = static_cast<StatusWait *>(data);
  if (!session_status_answered(wait->request) && g_get_monotonic_time() < wait->deadline)
    return G_SOURCE_CONTINUE;
  CommandAnswer done = std::move(wait->done);
  delete wait;
  done("ok " + session_status_json());
  return G_SOURCE_REMOVE;
}

// Answers at once, whatever operation is under way: the tiles' reports are waited for from
// the main loop.
static void run_status(const Request &, const CommandAnswer &done) {
  // Zero means there is nothing to wait for, so the answer is given at once.
  int request = session_status_request();
  if (request == 0)
    return done("ok " + session_status_json());
  g_timeout_add(
      STATUS_POLL_MS, status_ready,
      new StatusWait{request, g_get_monotonic_time() + gint64(STATUS_WAIT_MS) * 1000, done});
}

// As the window's quit, without the question: in its turn, once nothing else is under way.
static void run_quit(const Request &, const CommandAnswer &done) {
  operation_run([done](OperationFinish finish) {
    Answer answer;
    Notify notify = answer.notify();
    // Either check failing sends its first notice as the error and keeps the controller running.
    if (!session_may_quit(notify) || !session_save_settings(notify)) {
      answer.when_done(done)(0);
    } else {
      // Answers before controller_quit, so the client gets its "ok" before the program stops.
      done("ok");
      controller_quit();
    }
    finish();
  });
}

// show, next and previous: the slideshow's own answer, in their turn among the operations.
static void run_slideshow(const Request &request, const CommandAnswer &done) {
  // The line is rebuilt with single spaces and copied into the closure. The control_* functions
  // then receive the command word and its words, as in "show /pics --loop".
  std::string line = request.command->word;
  for (const std::string &word : request.words)
    line += " " + word;
  operation_run([line, done](OperationFinish finish) {
    const std::string word = line.substr(0, line.find(' '));
    done(word == "show"   ? control_show(line)
         : word == "next" ? control_next(line)
                          : control_previous(line));
    finish();
  });
}

// One handler per command of CONTROL_COMMANDS (whose rows give each command's words and usage).
static const struct {
  const char *word;
  Handler handler;
} HANDLERS[] = {
    {"start", run_start},
    {"stop", run_stop},
    {"load", run_load},
    {"zoom", run_button},
    {"zoom-step", run_step},
    {"pan", run_button},
    {"pan-step", run_step},
    {"view", run_view},
    {"bezel", run_display_setting},
    {"fit", run_display_setting},
    {"orient", run_display_setting},
    {"show", run_slideshow},
    {"next", run_slideshow},
    {"previous", run_slideshow},
    {"status", run_status},
    {"quit", run_quit},
};

// A linear search. A command that has a row in CONTROL_COMMANDS but no entry here is reported as
// unknown.
static Handler find_handler(const char *word) {
  for (const auto &entry : HANDLERS)
    if (std::strcmp(entry.word, word) == 0)
      return entry.handler;
  return nullptr;
}

static std::string unknown_command() {
  std::string text = "error: unknown command; commands: ";
  bool first = true;
  for (const ControlCommand &command : CONTROL_COMMANDS) {
    text += (first ? "" : ", ") + std::string(command.word);
    first = false;
  }
  return text;
}

void run_control_command(const std::string &line, CommandAnswer done) {
  // The words go on to strcmp and c_str users, where a zero byte would end the text early.
  if (line.find('\0') != std::string::npos)
    return done("error: the command holds a zero byte");
  std::vector<std::string> words = split_words(line);
  if (words.empty())
    return done("error: empty command");
  Request request;
  request.command = find_control_command(words[0].c_str());
  Handler handler = request.command ? find_handler(request.command->word) : nullptr;
  if (handler == nullptr)
    return done(unknown_command());
  request.words.assign(words.begin() + 1, words.end());
  int count = static_cast<int>(request.words.size());
  if (request.command->rest_of_line) {
    // The rest starts one character after the first occurrence of the command word. For "load /a
    // b.png", at is 4 and rest is "/a b.png", spaces kept. A bare "load", or "load " ending in one
    // space, gives an empty rest and a count of 0.
    size_t at = line.find(request.command->word) + std::strlen(request.command->word);
    request.rest = at < line.size() ? line.substr(at + 1) : "";
    count = request.rest.empty() ? 0 : 1;
  }
  // "start" with only W is refused here because the width needs the height.
  if (count < request.command->min_words || count > request.command->max_words ||
      (words[0] == "start" && count == 1))
    return done(usage_error(request));
  handler(request, done);
}
