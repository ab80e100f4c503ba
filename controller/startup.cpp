#include "startup.h"

#include "control_socket.h"
#include "handlers.h"
#include "interface.h"
#include "recorder.h"
#include "session.h"
#include "slideshow.h"
#include "supervisor.h"
#include "web_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <glib-unix.h>
#include <string>

static bool supervise = false;
void startup_supervise() { supervise = true; }

// After the settings: the slideshow where it was, and supervision when asked for.
static void start_unattended_parts() {
  slideshow_restore();
  if (supervise)
    supervisor_enable();
}

// Whatever way the process ends normally: no job, and no socket, left behind.
static void at_exit() {
  session_end_all();
  control_socket_close();
}

// The parts both kinds of controller share. Returns 0 (after a message) when the control
// socket cannot be had.
static int start_common() {
  std::string error;
  if (!control_socket_open(error)) {
    std::fprintf(stderr, "quellin: %s\n", error.c_str());
    return 0;
  }
  std::atexit(at_exit);
  return 1;
}

int controller_startup(int argc, char **argv) {
  // The job's output is passed on to ours: a reader of ours that has gone must not end us.
  signal(SIGPIPE, SIG_IGN);
  if (!interface_open(argc, argv))
    return 1;
  if (!start_common())
    return 1;
  session_load_settings();
  if (!web_server_start())
    return 1;
  connect_handlers();
  recorder_start();
  start_unattended_parts();
  gtk_main();
  // Only reached if something quits the main loop: the program normally ends in quit.
  recorder_stop();
  return 0;
}

static void tell_standard_error(NoticeKind kind, const char *message) {
  if (kind != NOTICE_FAILURE)
    std::fprintf(stderr, "quellin: %s\n", message);
}

static gboolean on_terminate(gpointer) {
  if (session_current_state() == SESSION_ACTIVE)
    session_stop(tell_standard_error);
  session_save_settings(tell_standard_error);
  std::exit(0);
}

int controller_headless() {
  signal(SIGPIPE, SIG_IGN);
  if (!start_common())
    return 1;
  session_load_settings();
  if (!web_server_start())
    return 1;
  recorder_start();
  start_unattended_parts();
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_terminate, nullptr);
  g_unix_signal_add(SIGINT, on_terminate, nullptr);
  g_main_loop_run(loop);
  recorder_stop();
  return 0;
}
