// quellin_driven: the real controller, driven through its own widgets by a script.
//
//   quellin_driven SCRIPT TRANSCRIPT
//
// Runs controller_startup unchanged; from inside its main loop (and the nested loops of its
// modal dialogs) a timer takes one script step at a time and writes what it sees to
// TRANSCRIPT. Steps, one per line:
//   click NAME            "clicked" of a button / "activate" of a menu item
//   spin NAME VALUE       set a spin button's value
//   entry NAME TEXT       set an entry's text (TEXT runs to the end of the line)
//   combo NAME INDEX      choose a combo box's item
//   toggle NAME           flip a check button
//   close                 the window manager's close of main_window
//   dialog ok|cancel|close [MS]  answer the next message dialog (MS milliseconds after it
//                         showed); writes "DIALOG type text"
//   choose PATH | choose-cancel   answer the file chooser
//   wait MS               let the main loop run
//   log                   writes the log view as "SEG #rrggbb text" lines and "ENDLOG"
//   widgets               writes "W name value" for every widget the controller reads
//   state                 writes "STATE session one_screen"
//   file PATH             writes "FILE text" with the bytes of PATH
//   echo TEXT             writes "ECHO TEXT"
//   move X Y              moves main_window to X, Y on the screen
//   preview PATH          asks for the live picture of the wall and writes its PNG to PATH;
//                         writes "PREVIEW ok MS" (milliseconds from the request) or
//                         "PREVIEW error REASON" once it came
//   shell COMMAND         runs COMMAND with /bin/sh while the main loop goes on (so that a
//                         client of the control socket is served); writes "SHELL status
//                         output" with its exit status and standard output once it ended
//
//   quellin_driven --follow SCRIPT TRANSCRIPT
// keeps reading SCRIPT as lines are appended to it and waits for more at its end, so that a
// test can act on the running wall between steps; it ends with the controller. A line appended
// is taken at once (the script is watched with inotify), not at the next step of the timer.
// Actions (click, spin, entry, toggle, close) run from an idle of their own, so that a modal
// dialog they open leaves the timer free to answer it. Before any step but dialog/choose the
// previous action must have returned and the controller's operations must be through; a message
// dialog nobody expected is written as "UNEXPECTED type text" and answered OK. Every wait is
// bounded: on a timeout the driver writes "TIMEOUT step N" and exits with status 3; at the script's
// end with status 4.
#include "interface.h"
#include "stage_times.h"
#include "startup.h"
#include "wall_preview.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <glib-unix.h>
#include <string>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static std::vector<std::string> steps;
static size_t next_step = 0;
static FILE *followed = nullptr; // the script in --follow mode
static std::string partial;      // the start of a line still being written
static FILE *transcript = nullptr;
static gint64 step_started = 0;
static gint64 wait_until = 0;
static bool action_running = false;
static constexpr gint64 STEP_LIMIT_US = 60 * G_USEC_PER_SEC;
static bool shell_running = false;
static int shell_output = -1;

static std::string escaped(const char *text) {
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    if (*p == '\\')
      out += "\\\\";
    else if (*p == '\n')
      out += "\\n";
    else if (*p == '\t')
      out += "\\t";
    else if (*p < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", *p);
      out += hex;
    } else
      out += static_cast<char>(*p);
  }
  return out;
}

static void say(const std::string &line) {
  std::fprintf(transcript, "%s\n", line.c_str());
  std::fflush(transcript);
}

static GtkWidget *visible_toplevel(GType type) {
  GList *windows = gtk_window_list_toplevels();
  GtkWidget *found = nullptr;
  for (GList *w = windows; w != nullptr; w = w->next) {
    GtkWidget *widget = GTK_WIDGET(w->data);
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type) && gtk_widget_get_visible(widget))
      found = widget;
  }
  g_list_free(windows);
  return found;
}

static std::string dialog_text(GtkWidget *dialog) {
  char *text = nullptr;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  g_object_get(dialog, "text", &text, "message-type", &type, nullptr);
  const char *kind = type == GTK_MESSAGE_INFO       ? "info"
                     : type == GTK_MESSAGE_ERROR    ? "error"
                     : type == GTK_MESSAGE_QUESTION ? "question"
                                                    : "other";
  std::string line = std::string(kind) + " " + escaped(text ? text : "");
  g_free(text);
  return line;
}

static void dump_log() {
  GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(lookup_widget("log")));
  GtkTextIter start, end;
  gtk_text_buffer_get_start_iter(buffer, &start);
  while (!gtk_text_iter_is_end(&start)) {
    end = start;
    gtk_text_iter_forward_to_tag_toggle(&end, nullptr);
    std::string colour = "none";
    GSList *tags = gtk_text_iter_get_tags(&start);
    for (GSList *t = tags; t != nullptr; t = t->next) {
      GdkColor *c = nullptr;
      g_object_get(t->data, "foreground-gdk", &c, nullptr);
      if (c != nullptr) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "#%02x%02x%02x", c->red >> 8, c->green >> 8, c->blue >> 8);
        colour = hex;
        gdk_color_free(c);
      }
    }
    g_slist_free(tags);
    char *text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    say("SEG " + colour + " " + escaped(text));
    g_free(text);
    start = end;
  }
  say("ENDLOG");
}

static void dump_widgets() {
  for (const char *name : {"mpirun_path_text", "quellin_path_text", "image_file_path"})
    say(std::string("W ") + name + " " +
        escaped(gtk_entry_get_text(GTK_ENTRY(lookup_widget(name)))));
  for (const char *name : {"grid_width_spin", "grid_height_spin", "zoom_spin", "pan_spin"}) {
    char value[64];
    std::snprintf(value, sizeof value, "%.2f",
                  gtk_spin_button_get_value(GTK_SPIN_BUTTON(lookup_widget(name))));
    say(std::string("W ") + name + " " + value);
  }
  say(std::string("W full_screen_checkbutton ") +
      (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(lookup_widget("full_screen_checkbutton")))
           ? "1"
           : "0"));
}

// An action runs from its own idle: a modal dialog it opens blocks only this idle.
static gboolean run_action(gpointer data) {
  std::string *step = static_cast<std::string *>(data);
  std::string verb = step->substr(0, step->find(' '));
  std::string rest = step->size() > verb.size() ? step->substr(verb.size() + 1) : "";
  std::string name = rest.substr(0, rest.find(' '));
  std::string argument = rest.size() > name.size() ? rest.substr(name.size() + 1) : "";
  GtkWidget *widget = verb == "close" || verb == "move" ? main_window : lookup_widget(name.c_str());
  if (widget == nullptr) {
    say("NOWIDGET " + name);
  } else if (verb == "click") {
    stageMark("driver.click");
    if (GTK_IS_MENU_ITEM(widget))
      gtk_menu_item_activate(GTK_MENU_ITEM(widget));
    else
      gtk_button_clicked(GTK_BUTTON(widget));
  } else if (verb == "spin") {
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(widget), g_ascii_strtod(argument.c_str(), nullptr));
  } else if (verb == "entry") {
    gtk_entry_set_text(GTK_ENTRY(widget), argument.c_str());
  } else if (verb == "combo") {
    gtk_combo_box_set_active(GTK_COMBO_BOX(widget), std::atoi(argument.c_str()));
  } else if (verb == "toggle") {
    GtkToggleButton *toggle = GTK_TOGGLE_BUTTON(widget);
    gtk_toggle_button_set_active(toggle, !gtk_toggle_button_get_active(toggle));
  } else if (verb == "move") {
    gtk_window_move(GTK_WINDOW(main_window), std::atoi(name.c_str()), std::atoi(argument.c_str()));
  } else if (verb == "close") {
    GdkEvent *event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(main_window)));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  delete step;
  action_running = false;
  return FALSE;
}

static void shell_ended(GPid pid, gint status, gpointer) {
  std::string output;
  char chunk[4096];
  for (ssize_t n; (n = read(shell_output, chunk, sizeof chunk)) > 0;)
    output.append(chunk, static_cast<size_t>(n));
  close(shell_output);
  while (!output.empty() && output.back() == '\n')
    output.pop_back();
  say("SHELL " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " +
      escaped(output.c_str()));
  g_spawn_close_pid(pid);
  shell_running = false;
}

static void start_shell(const std::string &command) {
  const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  GPid pid;
  GError *error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char **>(argv), nullptr,
                                G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr,
                                &shell_output, nullptr, &error)) {
    say(std::string("SHELL -1 ") + error->message);
    g_error_free(error);
    return;
  }
  shell_running = true;
  g_child_watch_add(pid, shell_ended, nullptr);
}

static gint dialog_response(const std::string &answer) {
  if (answer == "ok")
    return GTK_RESPONSE_OK;
  if (answer == "cancel")
    return GTK_RESPONSE_CANCEL;
  return GTK_RESPONSE_DELETE_EVENT;
}

// One attempt at the current step; true when it is done.
static bool take_step(const std::string &step) {
  std::string verb = step.substr(0, step.find(' '));
  std::string argument = step.size() > verb.size() ? step.substr(verb.size() + 1) : "";
  if (verb == "dialog") {
    GtkWidget *dialog = visible_toplevel(GTK_TYPE_MESSAGE_DIALOG);
    if (dialog == nullptr)
      return false;
    std::string answer = argument.substr(0, argument.find(' '));
    if (answer.size() < argument.size()) { // held open for a while first
      if (wait_until == 0)
        wait_until = g_get_monotonic_time() + std::atoll(argument.c_str() + answer.size()) * 1000;
      if (g_get_monotonic_time() < wait_until)
        return false;
      wait_until = 0;
    }
    say("DIALOG " + dialog_text(dialog));
    gtk_dialog_response(GTK_DIALOG(dialog), dialog_response(answer));
    return true;
  }
  if (verb == "choose" || verb == "choose-cancel") {
    GtkWidget *chooser = visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
    if (chooser == nullptr)
      return false;
    if (verb == "choose-cancel") {
      say("CHOOSER cancel");
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
      return true;
    }
    char *current = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    bool chosen = current != nullptr && argument == current;
    g_free(current);
    if (!chosen) { // the chooser loads the folder in the background: ask until it took it
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), argument.c_str());
      return false;
    }
    say("CHOOSER " + escaped(argument.c_str()));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    return true;
  }
  // Everything else waits for the previous action and the operations it started (a start
  // waiting for its relay, texts waiting for their turn), answering dialogs nobody expected.
  if (action_running || session_busy()) {
    if (GtkWidget *dialog = visible_toplevel(GTK_TYPE_MESSAGE_DIALOG)) {
      say("UNEXPECTED " + dialog_text(dialog));
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    }
    return false;
  }
  if (GtkWidget *dialog = visible_toplevel(GTK_TYPE_MESSAGE_DIALOG)) {
    say("UNEXPECTED " + dialog_text(dialog));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    return false;
  }
  if (shell_running)
    return false;
  if (verb == "shell") {
    start_shell(argument);
  } else if (verb == "wait") {
    if (wait_until == 0)
      wait_until = g_get_monotonic_time() + std::atoll(argument.c_str()) * 1000;
    if (g_get_monotonic_time() < wait_until)
      return false;
    wait_until = 0;
  } else if (verb == "log") {
    dump_log();
  } else if (verb == "widgets") {
    dump_widgets();
  } else if (verb == "state") {
    say("STATE " + std::to_string(session_current_state()) + " " +
        std::to_string(session_settings().one_screen));
  } else if (verb == "file") {
    std::ifstream in(argument, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    say(in ? "FILE " + escaped(bytes.c_str()) : "NOFILE " + argument);
  } else if (verb == "echo") {
    say("ECHO " + argument);
  } else if (verb == "preview") {
    action_running = true;
    gint64 asked = g_get_monotonic_time();
    request_wall_preview([argument, asked](bool ok, const std::string &result) {
      gint64 took_us = g_get_monotonic_time() - asked;
      if (ok) {
        std::ofstream(argument, std::ios::binary) << result;
        say("PREVIEW ok " + std::to_string(took_us / 1000.0));
      } else {
        say("PREVIEW error " + result);
      }
      action_running = false;
    });
  } else {
    action_running = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_action, new std::string(step), nullptr);
  }
  return true;
}

static void addStep(const std::string &line) {
  if (!line.empty() && line[0] != '#')
    steps.push_back(line);
}

// Takes the whole lines appended to the followed script since the last look.
static void readFollowed() {
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, followed)) > 0) {
    partial.append(chunk, n);
    for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
      addStep(partial.substr(0, end));
      partial.erase(0, end + 1);
    }
  }
  std::clearerr(followed);
}

static gboolean stepper(gpointer) {
  if (followed != nullptr && next_step >= steps.size()) {
    readFollowed();
    if (next_step >= steps.size())
      return TRUE;
  }
  if (next_step >= steps.size()) {
    if (action_running && g_get_monotonic_time() - step_started < STEP_LIMIT_US)
      return TRUE; // the last action may still end the program itself
    say("END");
    std::exit(4);
  }
  if (step_started == 0)
    step_started = g_get_monotonic_time();
  if (take_step(steps[next_step])) {
    ++next_step;
    step_started = 0;
  } else if (g_get_monotonic_time() - step_started > STEP_LIMIT_US) {
    say("TIMEOUT step " + std::to_string(next_step + 1) + ": " + steps[next_step]);
    std::exit(3);
  }
  return TRUE;
}

// The followed script has grown: its steps are taken now rather than at the timer's next turn.
static gboolean on_appended(gint fd, GIOCondition, gpointer) {
  char events[4096];
  while (read(fd, events, sizeof events) > 0) {
  }
  stepper(nullptr);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  bool follow = argc == 4 && std::string(argv[1]) == "--follow";
  if (argc != 3 && !follow) {
    std::fprintf(stderr, "usage: quellin_driven [--follow] SCRIPT TRANSCRIPT\n");
    return 2;
  }
  if (follow) {
    ++argv;
    followed = std::fopen(argv[1], "r");
    if (followed == nullptr)
      return 2;
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && inotify_add_watch(watch, argv[1], IN_MODIFY) >= 0)
      g_unix_fd_add(watch, G_IO_IN, on_appended, nullptr);
  } else {
    std::ifstream script(argv[1]);
    for (std::string line; std::getline(script, line);)
      addStep(line);
  }
  transcript = std::fopen(argv[2], "w");
  if (transcript == nullptr)
    return 2;
  // Following a test as it goes, take steps promptly: the test may be timing the wall.
  g_timeout_add(follow ? 2 : 20, stepper, nullptr);
  char name[] = "Orvane Quellin";
  char *arguments[] = {name, nullptr};
  return controller_startup(1, arguments);
}
