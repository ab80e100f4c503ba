// The controller's operations: display sessions (start, stop), the commands to the wall
// (load, zoom, pan, steps), the settings they use, status and quit. The window's handlers, the
// control socket and the headless controller all call these.
#pragma once

#include "settings.h"

#include <atomic>
#include <string>

enum SessionState : int { SESSION_NONE = 0, SESSION_ENDED = 1, SESSION_ACTIVE = 2 };

// Written by the operations only (main thread); the recorder thread reads it.
int session_current_state();

// How an operation tells its caller what went wrong or what to know: an error or an info is
// what the window shows in a dialog; a failure is already in the log and shows no dialog.
// Each caller passes its own: the window's shows dialogs, the control socket's makes the
// answer.
enum NoticeKind : int { NOTICE_INFO, NOTICE_ERROR, NOTICE_FAILURE };
using Notify = void (*)(NoticeKind kind, const char *message);

// The window's part in every operation: pull copies what its widgets hold into the settings
// before the operation, push shows the settings after an operation changed them. Without a
// window both stay unset.
void session_set_view(void (*pull)(Settings &), void (*push)(const Settings &));

// Reads conf into the settings (and shows them).
void session_load_settings();
// The settings as they are now (after pulling the window's).
Settings session_settings();

// Starts a session with the settings' grid and screen mode. Returns 1 when active.
int session_start(Notify notify);
// The same with the grid and screen mode given (one_screen -1: as set); values are checked.
int session_start_grid(Notify notify, int width, int height, int one_screen);
int session_stop(Notify notify);
// Loads the image the settings name, or `path` (which then becomes the settings' image).
int session_load(Notify notify, const char *path);
// Shows the picture the tiles have prepared (the slideshow's `path`), counted as a load of it.
int session_show_prepared(Notify notify, const char *path);
// Sends a command text as it is, without changing any setting (a view being restored).
int session_send_text(Notify notify, const char *text);
// The loads sent in this session; the image of the last; the grid and screen mode (0: full)
// of the session started last (the settings' before any start).
int session_loads_sent();
std::string session_last_image();
void session_last_grid(int &width, int &height, int &one_screen);
// Sends a command without argument (zoom and pan buttons).
int session_send_code(Notify notify, int code);
// Sends the step as it is set; with a value, sets it first (from 0 to 1000).
int session_zoom_step(Notify notify, const double *percent);
int session_pan_step(Notify notify, const double *pixels);
// The full-screen setting for the next start.
void session_full_screen(Notify notify, bool full_screen);

// Asks the relay for the tiles' reports; returns the request's number, 0 when no session is
// active or it could not be sent.
int session_status_request();
// Whether the reports of that request have come.
bool session_status_answered(int request);
// The state of the controller and the wall, as one line of JSON.
std::string session_status_json();

// Whether the controller may end now (no active session); an error says why not.
int session_may_quit(Notify notify);
// Saves conf from the settings; an error when it could not be written.
int session_save_settings(Notify notify);

// Whether an operation is under way (a window's operation may wait in a dialog meanwhile).
bool session_busy();

// Ends what a session left running: at exit.
void session_end_all();
