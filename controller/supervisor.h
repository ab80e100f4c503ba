// Supervision (`quellin --supervise`): when the display job ends by itself, a new session is
// started after a back-off (1 s, 2 s, 4 s ... 60 s) with the same grid and screen mode, and it
// shows the same picture and view again (or the slideshow goes on where it was). Each attempt
// and its outcome goes to the log, to sessionlog.txt and to the status. The operator's stop or
// quit ends the supervision.
#pragma once

#include <string>

inline constexpr int SUPERVISE_FIRST_WAIT_S = 1;
inline constexpr int SUPERVISE_LONGEST_WAIT_S = 60;
// A session that stays up this long counts as healed: the next back-off starts from 1 s again.
inline constexpr int SUPERVISE_HEALED_S = 60;

// The back-off before attempt `attempt` (1, 2, ...): 1, 2, 4 ... 60 s.
int supervisor_backoff_seconds(int attempt);

// Turns supervision on (from the command line, once the settings are read): the first
// session starts at once.
void supervisor_enable();
bool supervisor_enabled();

// The session's calls: a session started by anybody became active; the job of the active
// session ended by itself; the operator asked for a stop. The last returns true when it ended
// a supervision that was waiting to start a session again (the stop then has done its work).
void supervisor_session_started();
void supervisor_job_ended();
bool supervisor_operator_stop();

// The "supervise" member of the status, or an empty text when supervision was never on.
std::string supervisor_status_json();
