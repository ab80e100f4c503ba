// The session recorder: everything the relay reports goes, time-stamped, to sessionlog.txt.
#pragma once

inline constexpr const char *SESSION_LOG_FILE = "sessionlog.txt";

// Starts the recorder thread (once, from the start-up).
void recorder_start();

// Ends the recorder thread and closes sessionlog.txt (when the main loop returns).
void recorder_stop();

// Body of the recorder thread; returns when sessionlog.txt cannot be opened or at
// recorder_stop.
void recorder_thread();

// Adds a line of the controller's own (time-stamped like the relay's) to sessionlog.txt, when
// it is open. Main thread.
void recorder_note(const char *line);
