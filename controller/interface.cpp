#include "interface.h"

#include "activity_log.h"
#include "data_folder.h"
#include "display_config.h"
#include "operation_queue.h"
#include "startup.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

GladeXML *interface_tree = nullptr;
GtkWidget *main_window = nullptr;

static GtkTextBuffer *log_buffer = nullptr;
static GtkTextMark *log_end = nullptr;
static GtkWidget *file_chooser = nullptr;
// One tag per colour, made on first use: a long session must not grow the tag table.
static GtkTextTag *log_tags[4] = {};

static void log_view_append(const char *raw, int kind);
static void pull_settings(Settings &settings);
static void push_settings(const Settings &settings);
static void display_widgets_pull(DisplaySettings &settings);
static void display_widgets_push(const DisplaySettings &settings);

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
  // The working folder's own interface file; a packaged installation's when it has none.
  std::string interface_file = INTERFACE_FILE;
  if (!g_file_test(INTERFACE_FILE, G_FILE_TEST_IS_REGULAR) && !packaged_data_folder().empty())
    interface_file = packaged_data_folder() + "/" + INTERFACE_FILE;
  if (!g_file_test(interface_file.c_str(), G_FILE_TEST_IS_REGULAR)) {
    std::fprintf(stderr, "quellin: the interface file %s is missing from the working folder\n",
                 INTERFACE_FILE);
    return 0;
  }
  interface_tree = glade_xml_new(interface_file.c_str(), nullptr, nullptr);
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
  session_set_view(pull_settings, push_settings);
  display_config_set_view(display_widgets_pull, display_widgets_push);

  file_chooser = gtk_file_chooser_dialog_new(
      "Open File", GTK_WINDOW(main_window), GTK_FILE_CHOOSER_ACTION_OPEN, GTK_STOCK_CANCEL,
      GTK_RESPONSE_CANCEL, GTK_STOCK_OPEN, GTK_RESPONSE_ACCEPT, nullptr);
  return 1;
}

static const char *entry_text(const char *name) {
  return gtk_entry_get_text(GTK_ENTRY(lookup_widget(name)));
}

static GtkSpinButton *spin(const char *name) { return GTK_SPIN_BUTTON(lookup_widget(name)); }

static GtkToggleButton *full_screen_check() {
  return GTK_TOGGLE_BUTTON(lookup_widget("full_screen_checkbutton"));
}

// What the widgets hold is what the operator set.
static void pull_settings(Settings &settings) {
  settings.launcher = entry_text("mpirun_path_text");
  settings.node = entry_text("quellin_path_text");
  settings.image = entry_text("image_file_path");
  settings.grid_width = gtk_spin_button_get_value_as_int(spin("grid_width_spin"));
  settings.grid_height = gtk_spin_button_get_value_as_int(spin("grid_height_spin"));
  settings.one_screen = gtk_toggle_button_get_active(full_screen_check()) ? 0 : 1;
  settings.zoom_step = gtk_spin_button_get_value(spin("zoom_spin"));
  settings.pan_step = gtk_spin_button_get_value(spin("pan_spin"));
}

// Settings an operation changed are shown in the widgets, and GTK then reports the change as
// if the operator had made it, at once and again from the main loop later. The value shown is
// noted here, and the handlers let it pass until another value comes: showing a step or the
// full-screen mode is not the operator changing it, and an operator's change always brings
// another value.
namespace {
struct Echo {
  bool pending = false;
  double value = 0;
};
} // namespace
static Echo zoom_echo, pan_echo, full_screen_echo;

static void show_spin(const char *name, double value, Echo &echo) {
  GtkSpinButton *button = spin(name);
  if (gtk_spin_button_get_value(button) != value)
    echo = Echo{true, value};
  gtk_spin_button_set_value(button, value);
}

// Whether this change is the one an operation made.
static bool echo_heard(Echo &echo, double value) {
  if (echo.pending && std::fabs(echo.value - value) < 1e-9)
    return true;
  echo.pending = false;
  return false;
}

static void push_settings(const Settings &settings) {
  gtk_entry_set_text(GTK_ENTRY(lookup_widget("mpirun_path_text")), settings.launcher.c_str());
  gtk_entry_set_text(GTK_ENTRY(lookup_widget("quellin_path_text")), settings.node.c_str());
  gtk_entry_set_text(GTK_ENTRY(lookup_widget("image_file_path")), settings.image.c_str());
  gtk_spin_button_set_value(spin("grid_width_spin"), settings.grid_width);
  gtk_spin_button_set_value(spin("grid_height_spin"), settings.grid_height);
  show_spin("zoom_spin", settings.zoom_step, zoom_echo);
  show_spin("pan_spin", settings.pan_step, pan_echo);
  bool full_screen = settings.one_screen == 0;
  if (gtk_toggle_button_get_active(full_screen_check()) != full_screen) {
    full_screen_echo = Echo{true, full_screen ? 1.0 : 0.0};
    gtk_toggle_button_set_active(full_screen_check(), full_screen);
  }
}

// The display settings on the Configuration tab. An interface file without these widgets
// leaves the settings as display.conf has them.
static void display_widgets_pull(DisplaySettings &settings) {
  GtkWidget *width = lookup_widget("bezel_width_spin"),
            *height = lookup_widget("bezel_height_spin");
  GtkWidget *fit = lookup_widget("fit_combo"), *orient = lookup_widget("orientation_checkbutton");
  if (GTK_IS_SPIN_BUTTON(width) && GTK_IS_SPIN_BUTTON(height)) {
    settings.bezel_width = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(width));
    settings.bezel_height = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(height));
  }
  if (GTK_IS_COMBO_BOX(fit) && gtk_combo_box_get_active(GTK_COMBO_BOX(fit)) >= 0)
    settings.keep = gtk_combo_box_get_active(GTK_COMBO_BOX(fit)) == 1;
  if (GTK_IS_TOGGLE_BUTTON(orient))
    settings.orient = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(orient));
}

static void display_widgets_push(const DisplaySettings &settings) {
  GtkWidget *width = lookup_widget("bezel_width_spin"),
            *height = lookup_widget("bezel_height_spin");
  GtkWidget *fit = lookup_widget("fit_combo"), *orient = lookup_widget("orientation_checkbutton");
  if (GTK_IS_SPIN_BUTTON(width) && GTK_IS_SPIN_BUTTON(height)) {
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(width), settings.bezel_width);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(height), settings.bezel_height);
  }
  if (GTK_IS_COMBO_BOX(fit))
    gtk_combo_box_set_active(GTK_COMBO_BOX(fit), settings.keep ? 1 : 0);
  if (GTK_IS_TOGGLE_BUTTON(orient))
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(orient), settings.orient);
}

void zoom_step_changed() {
  if (!echo_heard(zoom_echo, gtk_spin_button_get_value(spin("zoom_spin"))))
    session_zoom_step(window_notice, nullptr);
}

void pan_step_changed() {
  if (!echo_heard(pan_echo, gtk_spin_button_get_value(spin("pan_spin"))))
    session_pan_step(window_notice, nullptr);
}

void window_notice(NoticeKind kind, const char *message) {
  if (kind == NOTICE_ERROR)
    show_error(message);
  else if (kind == NOTICE_INFO)
    show_info(message);
  // failures are in the log already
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
  // In its turn: a start under way ends before the question is asked.
  operation_run([](OperationFinish finish) {
    if (session_may_quit(window_notice) && ask_question("Exit Zelmar?") == GTK_RESPONSE_OK) {
      session_save_settings(window_notice);
      controller_quit(); // the start-up then ends what is left of a job
    }
    finish();
  });
  return TRUE;
}

void full_screen_toggled() {
  bool active = gtk_toggle_button_get_active(full_screen_check());
  if (!echo_heard(full_screen_echo, active ? 1.0 : 0.0))
    session_full_screen(window_notice, active);
}

void show_about() {
  show_info("Orvane Quellin\n"
            "Controller of the Zelmar image wall\n\n"
            "Maintainers:\n"
            "quellin-maint@orvane.example\n"
            "pavix-maint@orvane.example");
}
