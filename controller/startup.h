// The controller's start-up: with its window, or without one for servers and kiosks.
#pragma once

// The whole life of the windowed controller: window, control socket, configuration, handlers,
// recorder, main loop. Returns 1 when it cannot start (no display, a broken interface file,
// another controller in this folder).
int controller_startup(int argc, char **argv);

// The same controller without a display: conf, sessions, recorder, sessionlog.txt and the
// control socket; the log goes to standard output. Ends on the quit command, or on SIGTERM
// or SIGINT, which first stops a running session; either way conf is saved.
int controller_headless();

// `--supervise`: the controller starts a session as it comes up and starts it again whenever
// its job ends by itself. Called before either start-up.
void startup_supervise();
// Ends the running controller's main loop; the start-up then ends what is left (a job, the
// recorder, the control socket) and returns.
void controller_quit();
