#include "startup.h"

#include "control_socket.h"
#include "handlers.h"
#include "interface.h"
#include "operation_queue.h"
#include "recorder.h"
#include "server.h"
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

static GMainLoop *headless_loop = nullptr; // without a window; otherwise GTK's own loop

void controller_quit() {
  if (headless_loop != nullptr)
    g_main_loop_quit(headless_loop);
  else if (gtk_main_level() > 0)
    gtk_main_quit();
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
  // The quit: the window goes first, then what it leaves.
  gtk_widget_hide(main_window);
  recorder_stop();
  at_exit();
  return 0;
}

static void tell_standard_error(NoticeKind kind, const char *message) {
  if (kind != NOTICE_FAILURE)
    std::fprintf(stderr, "quellin: %s\n", message);
}

static gboolean on_terminate(gpointer) {
  static bool ending = false;
  if (ending)
    return G_SOURCE_CONTINUE;
  ending = true;
  // A start still waiting for its relay gives up at once; then the stop takes its turn.
  server_abandon_wait();
  session_stop_if_active(tell_standard_error, [](int) {
    session_save_settings(tell_standard_error);
    controller_quit();
  });
  return G_SOURCE_CONTINUE;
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
  headless_loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_terminate, nullptr);
  g_unix_signal_add(SIGINT, on_terminate, nullptr);
  g_main_loop_run(headless_loop);
  recorder_stop();
  at_exit();
  return 0;
}
