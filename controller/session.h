// The controller's operations: display sessions (start, stop), the commands to the wall
// (load, zoom, pan, steps), the settings they use, status and quit. The window's handlers, the
// control socket and the headless controller all call these.
#pragma once

#include "display_settings.h"
#include "settings.h"

#include <atomic>
#include <functional>
#include <string>

enum SessionState : int { SESSION_NONE = 0, SESSION_ENDED = 1, SESSION_ACTIVE = 2 };

// Written by the operations only (main thread); the recorder thread reads it.
int session_current_state();

// How an operation tells its caller what went wrong or what to know: an error or an info is
// what the window shows in a dialog; a failure is already in the log and shows no dialog.
// Each caller passes its own: the window's shows dialogs, a control command's makes its
// answer.
enum NoticeKind : int { NOTICE_INFO, NOTICE_ERROR, NOTICE_FAILURE };
using Notify = std::function<void(NoticeKind kind, const char *message)>;
// How an operation ends: 1 done, 0 refused or failed (its notice said why). May be empty.
using Done = std::function<void(int ok)>;

// The window's part in every operation: pull copies what its widgets hold into the settings
// before the operation, push shows the settings after an operation changed them. Without a
// window both stay unset.
void session_set_view(void (*pull)(Settings &), void (*push)(const Settings &));

// Reads conf into the settings (and shows them).
void session_load_settings();
// The settings as they are now (after pulling the window's).
Settings session_settings();

// The operations below take their turn one after another (operation_queue.h): each runs at
// once when nothing else is under way, and otherwise after what came before it. Their notices
// and `done` may come later, from the main loop; the main loop never waits for them. A command
// to the wall is done once its text went out.

// Starts a session with the settings' grid and screen mode; done(1) when active.
void session_start(Notify notify, Done done = nullptr);
// The same with the grid and screen mode given (one_screen -1: as set); values are checked.
void session_start_grid(Notify notify, int width, int height, int one_screen, Done done = nullptr);
void session_stop(Notify notify, Done done = nullptr);
// Stops the session when one is active; otherwise only done(1).
void session_stop_if_active(Notify notify, Done done);
// Loads the image the settings name, or `path` (which then becomes the settings' image).
void session_load(Notify notify, const char *path, Done done = nullptr);
// Shows the picture the tiles have prepared (the slideshow's `path`), counted as a load of it:
// at once, or with `due` (g_get_monotonic_time's microseconds) at that time, the tiles told
// how far ahead it is when the text is made.
void session_show_prepared(Notify notify, const char *path, Done done = nullptr, long long due = 0);
// Sends a command text as it is, without changing any setting (a view being restored).
void session_send_text(Notify notify, const std::string &text, Done done = nullptr);
// The loads sent in this session; the image of the last; the grid and screen mode (0: full)
// of the session started last (the settings' before any start).
int session_loads_sent();
std::string session_last_image();
void session_last_grid(int &width, int &height, int &one_screen);
// Sends a command without argument (zoom and pan buttons).
void session_send_code(Notify notify, int code, Done done = nullptr);
// Sends the step as it is set; with a value, sets it first (from 0 to 1000).
void session_zoom_step(Notify notify, const double *percent, Done done = nullptr);
void session_pan_step(Notify notify, const double *pixels, Done done = nullptr);
// Sets the whole view at once: zoom (1 = the picture fills the wall) and the picture's offset
// in window pixels, as the status reports them. A view still waiting for its turn to go out is
// replaced by a newer one; the older one's `done` then hears 1 at once.
void session_view(Notify notify, double zoom, double pan_x, double pan_y, Done done = nullptr);
// The full-screen setting for the next start.
void session_full_screen(Notify notify, bool full_screen, Done done = nullptr);

// Asks the relay for the tiles' reports; returns the request's number, 0 when no session is
// active.
int session_status_request();
// Asks the tiles for captures of their windows (not logged, as the status request); returns the
// request's number, 0 when no session is active.
int session_capture_request();
// The grid and display settings of the session started last; false before the first start.
bool session_layout(int &width, int &height, DisplaySettings &display);
// Whether the reports of that request have come.
bool session_status_answered(int request);
// The state of the controller and the wall, as one line of JSON.
std::string session_status_json();

// Whether the controller may end now (no active session); an error says why not.
int session_may_quit(const Notify &notify);
// Saves conf from the settings; an error when it could not be written.
int session_save_settings(const Notify &notify);

// Whether an operation is under way or waiting, or a text waits to go out.
bool session_busy();

// Ends what a session left running: at exit.
void session_end_all();
