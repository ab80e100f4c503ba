/*
 * Runs the controller's operations on a display session. Each public call takes its turn through
 * operation_run and pulls the window's widgets into this file's Settings. It checks them, sends
 * command texts through server_send, and pushes any changed settings back. A start launches the
 * job and waits for the relay through open_server; once connected it marks the session active,
 * sends the two step commands a second apart and starts watching the job. A stop sends the quit
 * command, closes the connection and gives the job a grace period before terminating it. The
 * state, the last session's grid and display, the counters and the job's end report live in
 * file-level variables read by the status calls.
 */
#include "session.h"

#include "activity_log.h"
#include "commands.h"
#include "config.h"
#include "display_config.h"
#include "events.h"
#include "job_output.h"
#include "json_text.h"
#include "launcher.h"
#include "operation_queue.h"
#include "server.h"
#include "slideshow.h"
#include "supervisor.h"
#include "tile_reports.h"
#include "view_command.h"
#include "view_mirror.h"

#include <cmath>
#include <cstdio>
#include <glib.h>
#include <string>
#include <vector>

static constexpr int COMMAND_LINE_SIZE = 1024;
static constexpr int STEP_PAUSE_MS = 1000; // between the two step commands of a start
static constexpr int QUIT_GRACE_MS = 2000; // for a job to end by itself after the quit command
static constexpr int QUIT_LOOK_MS = 20;    // how often the stop looks whether it has
static constexpr int JOB_CHECK_MS = 250;   // how often an active session looks at its job

static const char *const NO_SESSION = "No active session found!\nPlease start display grid first";

// Atomic because the recorder thread reads it through session_current_state while only the main
// loop's operations write it.
static std::atomic<int> state{SESSION_NONE};
static Settings settings;
// Both stay null without a window, so pull and push then leave the settings as they are.
static void (*view_pull)(Settings &) = nullptr;
static void (*view_push)(const Settings &) = nullptr;
// Zero means no watch is scheduled; send_steps checks it so a second start never adds a second
// timer.
static guint job_watch = 0; // the main loop's look at the job of the active session

// What the status reports of the session started last.
static int session_width = 0, session_height = 0, session_one_screen = 1;
static std::string loaded_image; // the image of the last load sent
static int loads_sent = 0;
static int status_requests = 0;
static int capture_requests = 0;
static DisplaySettings session_display;
static std::string ended_how; // how the job ended by itself, if it did
static std::vector<std::string> ended_errors;

int session_current_state() { return state; }
bool session_busy() { return operation_busy() || server_sending(); }

void session_set_view(void (*pull)(Settings &), void (*push)(const Settings &)) {
  view_pull = pull;
  view_push = push;
}

static void pull() {
  if (view_pull != nullptr)
    view_pull(settings);
}

static void push() {
  if (view_push != nullptr)
    view_push(settings);
}

void session_load_settings() {
  load_config(settings);
  push();
  display_config_load();
}

Settings session_settings() {
  pull();
  return settings;
}

// Runs body as one operation in its turn; the operation ends when body's done is called.
static void queued(std::function<void(Done)> body, Done done) {
  // The operation's finish runs only after done, so whatever done starts sees the previous
  // operation still counted as busy, and the next queued operation cannot begin before done has
  // run.
  operation_run([body = std::move(body), done = std::move(done)](OperationFinish finish) {
    body([done, finish](int ok) {
      if (done)
        done(ok);
      finish();
    });
  });
}

// Only tests that the path can be opened for reading; the handle is closed at once.
static bool path_opens(const char *path) {
  FILE *file = std::fopen(path, "r");
  if (file == nullptr)
    return false;
  std::fclose(file);
  return true;
}

// Sends a text in its turn and logs how it went; `sent` hears 1 once it went out (or a newer
// replaceable text took its place), 0 when it could not be sent.
static void send_command(const Notify &notify, const std::string &text, Done sent,
                         bool replaceable = false) {
  // Checked before queueing, so a command given with no active session is refused with the
  // NO_SESSION dialog instead of waiting in the send queue.
  if (state != SESSION_ACTIVE) {
    notify(NOTICE_ERROR, NO_SESSION);
    sent(0);
    return;
  }
  server_send(
      text,
      [notify, text, sent = std::move(sent)](SendOutcome outcome) {
        if (outcome == SEND_FAILED) {
          log_append("Failed to send command\n", LOG_FAILURE);
          notify(NOTICE_FAILURE, "Failed to send command");
          sent(0);
          return;
        }
        // A text replaced by a newer view never went out, so only SEND_DONE is mirrored and
        // logged, yet both outcomes count as sent (1).
        if (outcome == SEND_DONE) {
          view_mirror_sent(text.c_str());
          log_append("Command '", LOG_TEXT);
          log_append(text.c_str(), LOG_VALUE);
          log_append("' sent \n", LOG_TEXT);
        }
        sent(1);
      },
      replaceable);
}

static void send_step(const Notify &notify, int code, double value, Done sent) {
  char text[STEP_TEXT_SIZE];
  // The steps' range keeps the text short; a text that would be cut is never sent.
  if (!formatStepCommand(text, code, value) && state == SESSION_ACTIVE) {
    log_append("Failed to send command\n", LOG_FAILURE);
    notify(NOTICE_FAILURE, "Failed to send command");
    sent(0);
    return;
  }
  send_command(notify, text, std::move(sent));
}

// A job that ends by itself ends the session as a stop would, and says why in red.
static gboolean watch_job(gpointer) {
  // A session stopped or restarted meanwhile leaves nothing to watch; the id is cleared so a later
  // start can schedule a new watch.
  if (state != SESSION_ACTIVE) {
    job_watch = 0;
    return G_SOURCE_REMOVE;
  }
  if (launcher_running())
    return G_SOURCE_CONTINUE;
  job_watch = 0;
  // The output is drained before its last error lines are read, so lines the job wrote just before
  // ending are in the report.
  job_output_drain();
  ended_how = launcher_exit_text();
  ended_errors = job_output_last_errors();
  // The state turns ended before the connection closes, so every callback that runs from
  // close_server already sees the session as ended.
  state = SESSION_ENDED;
  events_session_state(state);
  close_server();
  launcher_terminate();
  std::string report = "The display job ended by itself (launcher " + ended_how + ")\n";
  if (!ended_errors.empty()) {
    report += "Its last error lines:\n";
    for (const std::string &line : ended_errors)
      report += "  " + line + "\n";
  }
  log_append(report.c_str(), LOG_FAILURE);
  supervisor_job_ended();
  return G_SOURCE_REMOVE;
}

// Runs `then` after ms milliseconds, from the main loop.
static void after(int ms, std::function<void()> then) {
  // The callback is copied to the heap because the timeout source outlives this call; the source
  // runs once, then deletes it and removes itself.
  g_timeout_add(
      static_cast<guint>(ms),
      [](gpointer data) -> gboolean {
        auto *callback = static_cast<std::function<void()> *>(data);
        (*callback)();
        delete callback;
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(then)));
}

// The end of a start, with or without its relay: the two step commands a second apart.
static void send_steps(const Notify &notify, const Done &done) {
  // Each step's result is ignored: the second step and the session's start still follow a failed
  // first step, and only the state decides what done hears.
  send_step(notify, CMD_SET_ZOOM_STEP, settings.zoom_step, [notify, done](int) {
    after(STEP_PAUSE_MS, [notify, done] {
      send_step(notify, CMD_SET_PAN_STEP, settings.pan_step, [done](int) {
        // The watch starts only after both steps, so the job is checked only in a session that has
        // finished starting.
        if (state == SESSION_ACTIVE && job_watch == 0)
          job_watch = g_timeout_add(JOB_CHECK_MS, watch_job, nullptr);
        if (state == SESSION_ACTIVE) {
          supervisor_session_started();
          slideshow_session_started();
        }
        done(state == SESSION_ACTIVE ? 1 : 0);
      });
    });
  });
}

// Validates paths and builds the launch command before touching any session state, so a refused
// start leaves the previous session's figures and reports intact.
static void start(const Notify &notify, const Done &done) {
  if (state == SESSION_ACTIVE) {
    notify(NOTICE_ERROR, "Please stop current session first");
    return done(0);
  }
  const std::string &launcher = settings.launcher, &node = settings.node;
  bool launcher_opens = path_opens(launcher.c_str());
  bool node_opens = path_opens(node.c_str());
  if (!launcher_opens) {
    notify(NOTICE_ERROR, "Please specify a valid path to 'MPIRun'.\nSee the 'Configuration' tab");
    return done(0);
  }
  if (!node_opens) {
    notify(NOTICE_ERROR, "Please specify a valid path to 'Zelmar'.\nSee the 'Configuration' tab");
    return done(0);
  }
  if (launcher.size() < 2 || node.size() < 2) {
    notify(NOTICE_ERROR,
           "Please specify the path to both 'MPIRun' and 'Zelmar'.\nSee the 'Configuration' tab");
    return done(0);
  }
  int w = settings.grid_width, h = settings.grid_height;
  char command_line[COMMAND_LINE_SIZE];
  // The launcher gets one process per tile plus one more, e.g. a 3 by 2 grid gives -np 7, followed
  // by the node path, width, height and screen mode.
  int length = std::snprintf(command_line, sizeof command_line, "\"%s\" -np %d \"%s\" %d %d %d",
                             launcher.c_str(), w * h + 1, node.c_str(), w, h, settings.one_screen);
  // snprintf returns the length it would have written; a length of 1024 or more means the line was
  // cut, and a cut command line is never launched.
  if (length < 0 || length >= COMMAND_LINE_SIZE) {
    notify(NOTICE_ERROR, "The launch command line is too long!\nPlease use shorter paths for "
                         "'MPIRun' and 'Zelmar'");
    return done(0);
  }
  // From here on the session's figures describe this start, even if the relay never connects.
  session_width = w;
  session_height = h;
  session_one_screen = settings.one_screen;
  session_display = display_config_current();
  loaded_image.clear();
  loads_sent = 0;
  status_requests = 0;
  ended_how.clear();
  ended_errors.clear();
  tile_reports_reset();
  view_mirror_reset();
  std::vector<std::string> environment = display_config_environment();
  // A failed launch is only reported; open_server's wait still runs and ends by itself once it
  // sees the launcher has ended.
  if (!launcher_start(command_line, &environment))
    notify(NOTICE_ERROR, "Failed to launch display clients!");

  open_server(LINK_PORT, [notify, done](int ok) {
    if (ok) {
      state = SESSION_ACTIVE;
      events_session_state(state);
      send_steps(notify, done);
      return;
    }
    state = SESSION_ENDED;
    events_session_state(state);
    log_append("Couldn't connect to client!", LOG_FAILURE);
    notify(NOTICE_FAILURE, "Couldn't connect to client!");
    close_server();
    // A launcher whose relay never came would otherwise run on with no way to stop it.
    launcher_terminate_async([notify, done] { send_steps(notify, done); });
  });
}

void session_start(Notify notify, Done done) {
  queued(
      [notify](Done finished) {
        pull();
        start(notify, finished);
      },
      std::move(done));
}

void session_start_grid(Notify notify, int width, int height, int one_screen, Done done) {
  queued(
      [notify, width, height, one_screen](Done finished) {
        pull();
        if (state == SESSION_ACTIVE) {
          notify(NOTICE_ERROR, "Please stop current session first");
          return finished(0);
        }
        // GRID_MIN and GRID_MAX keep both sides from 1 to 5, matching the message.
        if (width < GRID_MIN || width > GRID_MAX || height < GRID_MIN || height > GRID_MAX) {
          notify(NOTICE_ERROR, "The grid must be 1 to 5 tiles wide and high");
          return finished(0);
        }
        settings.grid_width = width;
        settings.grid_height = height;
        // Any other value, such as -1, keeps the screen mode already set.
        if (one_screen == 0 || one_screen == 1)
          settings.one_screen = one_screen;
        push();
        start(notify, finished);
      },
      std::move(done));
}

// The job ends by itself on the quit command; a moment for it to finish in order before it
// and whatever is left of it are terminated.
static void end_job(gint64 deadline, Done done) {
  // Polls every 20 ms until the job has ended or the deadline, in monotonic microseconds, has
  // passed; either way the launcher is terminated and done hears 1.
  if (launcher_running() && g_get_monotonic_time() < deadline) {
    after(QUIT_LOOK_MS, [deadline, done] { end_job(deadline, done); });
    return;
  }
  launcher_terminate_async([done] { done(1); });
}

static void stop(const Notify &notify, const Done &done) {
  if (state != SESSION_ACTIVE) {
    notify(NOTICE_ERROR, "No active session found!");
    return done(0);
  }
  char text[CODE_LENGTH + 1];
  formatCode(text, CMD_QUIT);
  // The result of the quit send is ignored: the session ends and the job is stopped whether or not
  // the text went out.
  send_command(notify, text, [done](int) {
    state = SESSION_ENDED;
    events_session_state(state);
    close_server();
    // QUIT_GRACE_MS is turned into microseconds: 2000 ms gives a deadline 2,000,000 µs after the
    // quit text went out.
    end_job(g_get_monotonic_time() + gint64(QUIT_GRACE_MS) * 1000, done);
  });
  state = SESSION_ENDED;
}

void session_stop(Notify notify, Done done) {
  queued(
      [notify](Done finished) {
        // A stop ends the supervision; one that was waiting to start again has nothing more
        // to do.
        if (supervisor_operator_stop() && state != SESSION_ACTIVE)
          return finished(1);
        stop(notify, finished);
      },
      std::move(done));
}

void session_stop_if_active(Notify notify, Done done) {
  queued(
      [notify](Done finished) {
        // Unlike session_stop, no notice is given when nothing is active, and done hears 1.
        if (state != SESSION_ACTIVE)
          return finished(1);
        stop(notify, finished);
      },
      std::move(done));
}

// What a load's (or a prepared picture's) text does once it has gone out: the picture counts as
// the session's latest load.
static Done counted_as_load(const std::string &image, Done finished) {
  return [image, finished = std::move(finished)](int ok) {
    // A failed or refused send leaves the last image and the load count as they were.
    if (ok) {
      loaded_image = image;
      ++loads_sent;
      slideshow_load_sent(image);
    }
    finished(ok);
  };
}

void session_load(Notify notify, const char *path, Done done) {
  bool given = path != nullptr;
  std::string new_path = given ? path : "";
  queued(
      [notify, given, new_path](Done finished) {
        pull();
        if (given) {
          settings.image = new_path;
          push();
        }
        const std::string image = settings.image;
        // The file is tested on the controller's machine only; every tile opens the same path on
        // its own.
        if (!path_opens(image.c_str())) {
          notify(NOTICE_ERROR, "Can't find image file!\nRemember, Image file has to be in the "
                               "same location on all clients");
          return finished(0);
        }
        if (image.size() < 2) {
          notify(NOTICE_ERROR, "Please select an image file to load");
          return finished(0);
        }
        char code[CODE_LENGTH + 1];
        formatCode(code, CMD_LOAD_IMAGE);
        send_command(notify, std::string(code) + " " + image, counted_as_load(image, finished));
      },
      std::move(done));
}

void session_show_prepared(Notify notify, const char *path, Done done, long long due) {
  std::string image = path;
  queued(
      [notify, image, due](Done finished) {
        pull();
        settings.image = image;
        push();
        char code[CODE_LENGTH + 1];
        formatCode(code, CMD_SHOW_PRELOADED);
        std::string text = code;
        if (due > 0) {
          // Turns microseconds from now into milliseconds, rounded to nearest: a due 1,499,600 µs
          // ahead gives (1,499,600 + 500) / 1000 = 1500 ms; a past due clamps to 0 and a far one
          // to SWITCH_LEAD_MAX_MS.
          long long lead = (due - g_get_monotonic_time() + 500) / 1000;
          lead = lead < 0 ? 0 : lead > SWITCH_LEAD_MAX_MS ? SWITCH_LEAD_MAX_MS : lead;
          text += " +" + std::to_string(lead);
        }
        send_command(notify, text, counted_as_load(image, finished));
      },
      std::move(done));
}

// Sends one text as an operation of its own: the operation ends when the text is handed to the
// send queue, and `done` hears when it went out.
static void send_queued(const Notify &notify, std::function<std::string()> make_text, Done done,
                        bool replaceable = false) {
  // The text is made inside the operation, at its turn, not when the call was queued.
  operation_run([notify, make_text = std::move(make_text), done = std::move(done),
                 replaceable](OperationFinish finish) {
    send_command(
        notify, make_text(),
        [done](int ok) {
          if (done)
            done(ok);
        },
        replaceable);
    // Finishes without waiting for the text to go out: the send queue keeps the order and the
    // pause, so later operations need not wait for it.
    finish();
  });
}

void session_send_text(Notify notify, const std::string &text, Done done) {
  send_queued(
      notify, [text] { return text; }, std::move(done));
}

int session_loads_sent() { return loads_sent; }
std::string session_last_image() { return loaded_image; }

void session_last_grid(int &width, int &height, int &one_screen) {
  // Falls back to the settings when no session has started.
  width = session_width > 0 ? session_width : settings.grid_width;
  height = session_height > 0 ? session_height : settings.grid_height;
  one_screen = session_width > 0 ? session_one_screen : settings.one_screen;
}

void session_send_code(Notify notify, int code, Done done) {
  send_queued(
      notify,
      [code] {
        char text[CODE_LENGTH + 1];
        formatCode(text, code);
        return std::string(text);
      },
      std::move(done));
}

static void step_operation(const Notify &notify, int code, bool given, double value, Done done) {
  operation_run([notify, code, given, value, done = std::move(done)](OperationFinish finish) {
    pull();
    // A reference into the settings, so a given value is stored there and pushed to the window
    // before it is sent.
    double &step = code == CMD_SET_ZOOM_STEP ? settings.zoom_step : settings.pan_step;
    if (given) {
      // clamp_step keeps the step from 0 to 1000.
      step = clamp_step(value);
      push();
    }
    send_step(notify, code, step, [done](int ok) {
      if (done)
        done(ok);
    });
    finish();
  });
}

void session_zoom_step(Notify notify, const double *percent, Done done) {
  step_operation(notify, CMD_SET_ZOOM_STEP, percent != nullptr, percent ? *percent : 0,
                 std::move(done));
}

void session_pan_step(Notify notify, const double *pixels, Done done) {
  step_operation(notify, CMD_SET_PAN_STEP, pixels != nullptr, pixels ? *pixels : 0,
                 std::move(done));
}

void session_view(Notify notify, double zoom, double pan_x, double pan_y, Done done) {
  send_queued(
      notify, [zoom, pan_x, pan_y] { return formatViewCommand(zoom, pan_x, pan_y); },
      std::move(done), true);
}

void session_full_screen(Notify notify, bool full_screen, Done done) {
  queued(
      [notify, full_screen](Done finished) {
        pull();
        // The setting is changed even while a session is active; the notice only says it takes
        // effect at the next start.
        if (state == SESSION_ACTIVE)
          notify(NOTICE_INFO, "Full screen applies if set before starting the display!");
        settings.one_screen = full_screen ? 0 : 1;
        push();
        finished(1);
      },
      std::move(done));
}

int session_status_request() {
  if (state != SESSION_ACTIVE)
    return 0;
  char text[32];
  // The code padded to four digits, then the request's number; the counter rises only after the
  // text is queued, so the returned number matches the one sent.
  std::snprintf(text, sizeof text, "%04d %d", static_cast<int>(CMD_REPORT_STATUS),
                status_requests + 1);
  // A request that cannot go out is answered by the deadline of whoever waits for it.
  server_send(text, nullptr);
  return ++status_requests;
}

int session_capture_request() {
  if (state != SESSION_ACTIVE)
    return 0;
  char text[32];
  std::snprintf(text, sizeof text, "%04d %d", static_cast<int>(CMD_CAPTURE_WALL),
                capture_requests + 1);
  // Neither the captures nor a failed send are logged, since no done is given.
  server_send(text, nullptr);
  return ++capture_requests;
}

bool session_layout(int &width, int &height, DisplaySettings &display) {
  if (session_width <= 0)
    return false;
  width = session_width;
  height = session_height;
  display = session_display;
  return true;
}

bool session_status_answered(int request) {
  // Also true once the session is no longer active, so a waiter stops waiting instead of running
  // to its deadline.
  return state != SESSION_ACTIVE || tile_reports_snapshot().done >= request;
}

static std::string json_number(double value) {
  // JSON has no form for infinity or NaN, so such values are written as null.
  if (!std::isfinite(value))
    return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

std::string session_status_json() {
  pull();
  // Indexed by the state's value: 0 none, 1 ended, 2 active.
  static const char *const names[] = {"none", "ended", "active"};
  TileReports reports = tile_reports_snapshot();
  bool started = session_width > 0;
  int w = started ? session_width : settings.grid_width;
  int h = started ? session_height : settings.grid_height;
  int one_screen = started ? session_one_screen : settings.one_screen;
  std::string out = "{\"session\":\"" + std::string(names[state]) + "\"";
  out += ",\"grid\":[" + std::to_string(w) + "," + std::to_string(h) + "]";
  out += std::string(",\"screen\":\"") + (one_screen == 0 ? "full" : "window") + "\"";
  out += ",\"image\":" + (loaded_image.empty() ? std::string("null") : json_quoted(loaded_image));
  out += ",\"loads\":" + std::to_string(loads_sent);
  out += ",\"display\":" + display_config_json();
  if (reports.has_view)
    out += ",\"zoom\":" + json_number(reports.zoom) + ",\"pan\":[" + json_number(reports.pan_x) +
           "," + json_number(reports.pan_y) + "]";
  else
    out += ",\"zoom\":null,\"pan\":null";
  out += ",\"tiles\":[";
  if (started) {
    // Tiles are numbered from 1 to width times height, e.g. 6 entries for a 3 by 2 grid, one for
    // each tile whether it reported or not.
    for (int tile = 1; tile <= w * h; ++tile) {
      if (tile > 1)
        out += ",";
      out += "{\"tile\":" + std::to_string(tile);
      auto found = reports.tiles.find(tile);
      // Once ended, every tile reads ended, whatever it last reported.
      if (state != SESSION_ACTIVE) {
        out += ",\"outcome\":\"ended\"";
      } else if (found == reports.tiles.end()) {
        out += ",\"outcome\":\"unknown\"";
      } else {
        const TileReport &report = found->second;
        out += ",\"outcome\":" + json_quoted(report.outcome);
        out += ",\"load\":" + std::to_string(report.loads);
        if (report.outcome == "shown")
          out += ",\"width\":" + std::to_string(report.width) +
                 ",\"height\":" + std::to_string(report.height);
      }
      out += "}";
    }
  }
  out += "]";
  // Present only when the job ended by itself, as recorded by watch_job.
  if (!ended_how.empty()) {
    out += ",\"ended\":{\"launcher\":" + json_quoted(ended_how) + ",\"errors\":[";
    for (size_t i = 0; i < ended_errors.size(); ++i) {
      if (i > 0)
        out += ',';
      out += json_quoted(ended_errors[i]);
    }
    out += "]}";
  }
  std::string slideshow = slideshow_status_json(), supervision = supervisor_status_json();
  // Empty texts mean no slideshow or supervision to report, and the key is left out.
  if (!slideshow.empty())
    out += ",\"slideshow\":" + slideshow;
  if (!supervision.empty())
    out += ",\"supervise\":" + supervision;
  return out + "}";
}

int session_may_quit(const Notify &notify) {
  if (state == SESSION_ACTIVE) {
    notify(NOTICE_ERROR, "Please stop current session first");
    return 0;
  }
  return 1;
}

int session_save_settings(const Notify &notify) {
  pull();
  // Stops at the first save that fails, so the display settings are not saved when conf could not
  // be.
  if (!save_config(settings)) {
    notify(NOTICE_ERROR, "Couldn't save configuration file");
    return 0;
  }
  if (!display_config_save()) {
    notify(NOTICE_ERROR, "Couldn't save display settings file");
    return 0;
  }
  return 1;
}

void session_end_all() {
  // The wait is abandoned first, then the connection and listener are closed, then the job is
  // ended at once rather than through the graceful path.
  server_abandon_wait();
  close_server();
  launcher_terminate();
}
