// Controller-wide state, the window, its dialogs and the coloured log view.
#pragma once

#include "activity_log.h"

#include <atomic>
#include <glade/glade.h>
#include <gtk/gtk.h>

enum SessionState : int { SESSION_NONE = 0, SESSION_ENDED = 1, SESSION_ACTIVE = 2 };

inline constexpr const char *INTERFACE_FILE = "project2.glade";

extern GladeXML *interface_tree;
extern GtkWidget *main_window;
// Written by the interface thread only, read by the recorder thread.
extern std::atomic<int> session_state;
// Third argument of the display node: 0 = every tile full screen, 1 = all on one screen.
extern int one_screen;

// The whole life of the program: window, configuration, handlers, recorder, main loop.
// Returns 1 when the window cannot be built (no display, missing or broken interface file).
int controller_startup(int argc, char **argv);

// Steps of the start-up that build the window: GTK, the interface file, the log view and the
// file chooser. Returns 1 on success, 0 (after a message on standard error) on failure.
int interface_open(int argc, char **argv);

// The widget of the interface file with this name (nullptr when there is none).
GtkWidget *lookup_widget(const char *name);

void show_info(const char *message);
void show_error(const char *message);
int ask_question(const char *message);

// Lets the operator choose a file and puts its name into the named GtkEntry.
void browse_into_entry(const char *entry_name);

// Quit menu item and window close: asks, saves conf and exits. Returns TRUE when the
// process goes on (GTK then keeps the window).
gboolean quit_requested();

// Full-screen check button toggled; about box.
void full_screen_toggled();
void show_about();
