// The controller's window: widgets, dialogs, the coloured log view, the file chooser and the
// quit question. The only module that reads or writes widgets.
#pragma once

#include "session.h"

#include <glade/glade.h>
#include <gtk/gtk.h>

inline constexpr const char *INTERFACE_FILE = "project2.glade";

extern GladeXML *interface_tree;
extern GtkWidget *main_window;

// Builds the window: GTK, the interface file, the log view and the file chooser; from then
// on the log goes to the log view and the operations read and show the window's settings.
// Returns 1 on success, 0 (after a message on standard error) on failure.
int interface_open(int argc, char **argv);

// The widget of the interface file with this name (nullptr when there is none).
GtkWidget *lookup_widget(const char *name);

void show_info(const char *message);
void show_error(const char *message);
int ask_question(const char *message);

// The window's way of hearing an operation: errors and infos in dialogs.
void window_notice(NoticeKind kind, const char *message);

// Lets the operator choose a file and puts its name into the named GtkEntry.
void browse_into_entry(const char *entry_name);

// Quit menu item and window close: asks, saves conf and exits. Returns TRUE when the
// process goes on (GTK then keeps the window).
gboolean quit_requested();

// The step spin buttons and the full-screen check button changed (by the operator, or by an
// operation showing its settings, which these tell apart).
void zoom_step_changed();
void pan_step_changed();
void full_screen_toggled();
// About box.
void show_about();
