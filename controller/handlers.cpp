// Each handler hands its work to the module that owns it.
#include "handlers.h"

#include "commands.h"
#include "interface.h"
#include "session.h"

// Every command button goes through here with window_notice, so an operation's errors and infos
// appear in dialogs.
static void send(int code) { session_send_code(window_notice, code); }

static void on_quit1_activate(GtkMenuItem *, gpointer) { quit_requested(); }
static void on_help1_activate(GtkMenuItem *, gpointer) { show_about(); }
static void on_mpi_browse_clicked(GtkButton *, gpointer) { browse_into_entry("mpirun_path_text"); }
static void on_quellin_clicked(GtkButton *, gpointer) { browse_into_entry("quellin_path_text"); }
static void on_start_clicked(GtkButton *, gpointer) { session_start(window_notice); }
static void on_stop_clicked(GtkButton *, gpointer) { session_stop(window_notice); }
// The browse buttons put the chosen file's name into the entry they name; cancelling leaves the
// entry as it was.
static void on_image_file_browse_clicked(GtkButton *, gpointer) {
  browse_into_entry("image_file_path");
}
static void on_load_image_clicked(GtkButton *, gpointer) { session_load(window_notice, nullptr); }
static void on_zoomin_clicked(GtkButton *, gpointer) { send(CMD_ZOOM_IN); }
static void on_zoom_reset_clicked(GtkButton *, gpointer) { send(CMD_ZOOM_RESET); }
static void on_zoomout_clicked(GtkButton *, gpointer) { send(CMD_ZOOM_OUT); }
// full_screen_toggled tells an operator's toggle from one an operation made while showing its
// settings, and acts only on the former.
static void on_checkbutton1_toggled(GtkToggleButton *, gpointer) { full_screen_toggled(); }
static void on_panup_clicked(GtkButton *, gpointer) { send(CMD_PAN_UP); }
static void on_panleft_clicked(GtkButton *, gpointer) { send(CMD_PAN_LEFT); }
static void on_panreset_clicked(GtkButton *, gpointer) { send(CMD_PAN_RESET); }
static void on_panright_clicked(GtkButton *, gpointer) { send(CMD_PAN_RIGHT); }
static void on_pandown_clicked(GtkButton *, gpointer) { send(CMD_PAN_DOWN); }
// quit_requested returns TRUE, so GTK never destroys the window here; a confirmed quit happens
// through controller_quit instead.
static gboolean on_window1_delete_event(GtkWidget *, GdkEvent *, gpointer) {
  return quit_requested();
}
// Like the full-screen toggle, the step handlers ignore a value the window itself just showed.
static void on_zoom_spin_value_changed(GtkSpinButton *, gpointer) { zoom_step_changed(); }
static void on_pan_spin_value_changed(GtkSpinButton *, gpointer) { pan_step_changed(); }

// interface_tree must already be built by interface_open; each name is connected to every signal
// in the file that names it as its handler.
void connect_handlers() {
  // The function is kept as a GCallback, the generic pointer the signal system takes, so each
  // handler's real parameters must still match its signal's.
  struct Handler {
    const char *name;
    GCallback function;
  };
  // Names must match the handler names in project2.glade exactly; a name the file does not use
  // connects nothing.
  static const Handler handlers[] = {
      {"on_quit1_activate", G_CALLBACK(on_quit1_activate)},
      {"on_help1_activate", G_CALLBACK(on_help1_activate)},
      {"on_mpi_browse_clicked", G_CALLBACK(on_mpi_browse_clicked)},
      {"on_quellin_clicked", G_CALLBACK(on_quellin_clicked)},
      {"on_start_clicked", G_CALLBACK(on_start_clicked)},
      {"on_stop_clicked", G_CALLBACK(on_stop_clicked)},
      {"on_image_file_browse_clicked", G_CALLBACK(on_image_file_browse_clicked)},
      {"on_load_image_clicked", G_CALLBACK(on_load_image_clicked)},
      {"on_zoomin_clicked", G_CALLBACK(on_zoomin_clicked)},
      {"on_zoom_reset_clicked", G_CALLBACK(on_zoom_reset_clicked)},
      {"on_zoomout_clicked", G_CALLBACK(on_zoomout_clicked)},
      {"on_checkbutton1_toggled", G_CALLBACK(on_checkbutton1_toggled)},
      {"on_panup_clicked", G_CALLBACK(on_panup_clicked)},
      {"on_panleft_clicked", G_CALLBACK(on_panleft_clicked)},
      {"on_panreset_clicked", G_CALLBACK(on_panreset_clicked)},
      {"on_panright_clicked", G_CALLBACK(on_panright_clicked)},
      {"on_pandown_clicked", G_CALLBACK(on_pandown_clicked)},
      {"on_window1_delete_event", G_CALLBACK(on_window1_delete_event)},
      {"on_zoom_spin_value_changed", G_CALLBACK(on_zoom_spin_value_changed)},
      {"on_pan_spin_value_changed", G_CALLBACK(on_pan_spin_value_changed)},
  };
  for (const Handler &handler : handlers)
    glade_xml_signal_connect(interface_tree, handler.name, handler.function);
}
