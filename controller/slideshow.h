// The slideshow: the pictures of a folder or list shown one after another on the wall, each
// for its time, in every session until it is stopped. Its state is kept in slideshow.state
// beside conf, so that a show goes on where it was after the controller restarts. A picture a
// tile refuses (or that cannot be found) is skipped with a line in the log.
#pragma once

#include "session.h"
#include "show_options.h"

#include <string>

// Reads slideshow.state (at start-up, after the settings); a running show starts with the
// next session.
void slideshow_restore();

// `show ...`: a new show, shown from its first picture now when a session is active, else
// from the next start. `show stop` stops it; the picture on show stays.
int slideshow_show(Notify notify, const ShowOptions &options);
// Shows the next (+1) or previous (-1) picture now; the picture's time starts again.
int slideshow_move(Notify notify, int direction);

// Whether a show is running (it then shows pictures whenever a session is active).
bool slideshow_running();

// The session's calls: a session became active; a load was sent (by the show or by anybody).
void slideshow_session_started();
void slideshow_load_sent(const std::string &image);

// The "slideshow" member of the status, or an empty text when there never was a show.
std::string slideshow_status_json();

// The socket's commands: one handler each, returning the answer line.
std::string control_show(const std::string &line);
std::string control_next(const std::string &line);
std::string control_previous(const std::string &line);
