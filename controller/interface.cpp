#include "interface.h"

#include "config.h"
#include "handlers.h"
#include "launcher.h"
#include "recorder.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

GladeXML *interface_tree = nullptr;
GtkWidget *main_window = nullptr;
std::atomic<int> session_state{SESSION_NONE};
int one_screen = 1;

static GtkTextBuffer *log_buffer = nullptr;
static GtkTextMark *log_end = nullptr;
static GtkWidget *file_chooser = nullptr;
// One tag per colour, made on first use: a long session must not grow the tag table.
static GtkTextTag *log_tags[4] = {};

static void log_view_append(const char *raw, int kind);

// The widgets the program looks up by name; a file without them is not our interface.
static const char *const required_widgets[] = {"main_window",      "log",
                                               "mpirun_path_text", "quellin_path_text",
                                               "image_file_path",  "grid_width_spin",
                                               "grid_height_spin", "full_screen_checkbutton",
                                               "zoom_spin",        "pan_spin"};

GtkWidget *lookup_widget(const char *name) { return glade_xml_get_widget(interface_tree, name); }

int interface_open(int argc, char **argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "quellin: cannot open the display\n");
    return 0;
  }
  // gtk_init took the user's locale; numbers in command texts and conf keep their points.
  setlocale(LC_NUMERIC, "C");
  session_state = SESSION_NONE;
  if (!g_file_test(INTERFACE_FILE, G_FILE_TEST_IS_REGULAR)) {
    std::fprintf(stderr, "quellin: the interface file %s is missing from the working folder\n",
                 INTERFACE_FILE);
    return 0;
  }
  interface_tree = glade_xml_new(INTERFACE_FILE, nullptr, nullptr);
  if (interface_tree == nullptr) {
    std::fprintf(stderr, "quellin: the interface file %s cannot be read\n", INTERFACE_FILE);
    return 0;
  }
  for (const char *name : required_widgets) {
    if (lookup_widget(name) == nullptr) {
      std::fprintf(stderr, "quellin: the interface file %s has no widget '%s'\n", INTERFACE_FILE,
                   name);
      return 0;
    }
  }
  main_window = lookup_widget("main_window");
  GtkWidget *log = lookup_widget("log");
  if (!GTK_IS_WINDOW(main_window) || !GTK_IS_TEXT_VIEW(log)) {
    std::fprintf(stderr,
                 "quellin: the interface file %s has the wrong kind of main_window or log\n",
                 INTERFACE_FILE);
    return 0;
  }
  log_buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(log));
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(log_buffer, &end);
  log_end = gtk_text_buffer_create_mark(log_buffer, nullptr, &end, FALSE);
  log_set_sink(log_view_append);

  file_chooser = gtk_file_chooser_dialog_new(
      "Open File", GTK_WINDOW(main_window), GTK_FILE_CHOOSER_ACTION_OPEN, GTK_STOCK_CANCEL,
      GTK_RESPONSE_CANCEL, GTK_STOCK_OPEN, GTK_RESPONSE_ACCEPT, nullptr);
  return 1;
}

int controller_startup(int argc, char **argv) {
  // The job's output is passed on to ours: a reader of ours that has gone must not end us.
  signal(SIGPIPE, SIG_IGN);
  if (!interface_open(argc, argv))
    return 1;
  load_config();
  connect_handlers();
  recorder_start();
  gtk_main();
  // Only reached if something quits the main loop: the program normally ends in quit.
  recorder_stop();
  launcher_terminate();
  return 0;
}

// The log view's end of log_append. Texts that are not UTF-8 (bytes of a job's output, a
// path in another encoding) are shown with replacement characters rather than dropped.
static void log_view_append(const char *raw, int kind) {
  static const char *const colours[4] = {"black", "orange", "red", "brown"};
  char *text = g_utf8_make_valid(raw, -1);
  int slot = (kind >= LOG_TEXT && kind <= LOG_FAILURE) ? kind : 3;
  if (log_tags[slot] == nullptr)
    log_tags[slot] =
        gtk_text_buffer_create_tag(log_buffer, nullptr, "foreground", colours[slot], nullptr);
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(log_buffer, &end);
  gtk_text_buffer_insert_with_tags(log_buffer, &end, text, -1, log_tags[slot], nullptr);
  // A mark rather than the iterator: the view scrolls once the new lines have been laid out.
  gtk_text_buffer_move_mark(log_buffer, log_end, &end);
  gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(lookup_widget("log")), log_end, 0.0, FALSE, 0.0, 0.0);
  g_free(text);
}

static int run_message(GtkMessageType type, GtkButtonsType buttons, const char *message) {
  GtkWidget *dialog = gtk_message_dialog_new(
      GTK_WINDOW(main_window), GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s", message);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response;
}

void show_info(const char *message) { run_message(GTK_MESSAGE_INFO, GTK_BUTTONS_OK, message); }

void show_error(const char *message) { run_message(GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, message); }

int ask_question(const char *message) {
  return run_message(GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, message);
}

void browse_into_entry(const char *entry_name) {
  GtkWidget *entry = lookup_widget(entry_name);
  if (gtk_dialog_run(GTK_DIALOG(file_chooser)) == GTK_RESPONSE_ACCEPT) {
    char *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(file_chooser));
    if (name != nullptr) {
      std::string line = std::string("File '") + name + "' selected\n";
      log_append(line.c_str(), LOG_VALUE);
      if (entry != nullptr && GTK_IS_ENTRY(entry))
        gtk_entry_set_text(GTK_ENTRY(entry), name);
      g_free(name);
    }
  }
  gtk_widget_hide(file_chooser);
}

gboolean quit_requested() {
  if (session_state == SESSION_ACTIVE) {
    show_error("Please stop current session first");
    return TRUE;
  }
  if (ask_question("Exit Zelmar?") == GTK_RESPONSE_OK) {
    save_config();
    // A launcher left from a start whose relay never connected goes with us.
    launcher_terminate();
    std::exit(0);
  }
  return TRUE;
}

void full_screen_toggled() {
  if (session_state == SESSION_ACTIVE)
    show_info("Full screen applies if set before starting the display!");
  GtkWidget *check = lookup_widget("full_screen_checkbutton");
  one_screen = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check)) ? 0 : 1;
}

void show_about() {
  show_info("Orvane Quellin\n"
            "Controller of the Zelmar image wall\n\n"
            "Maintainers:\n"
            "quellin-maint@orvane.example\n"
            "pavix-maint@orvane.example");
}
