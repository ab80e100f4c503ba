// The control commands ("start 3 2 full", "zoom in", "status", ...), one entry point for every
// front end that takes them as text: the control socket, the web server.
#pragma once

#include <functional>
#include <string>

using CommandAnswer = std::function<void(const std::string &answer)>;

// Runs one control command line (without its line end) as the control socket does and calls
// `done` exactly once with the answer line the socket would send, without line end: "ok",
// "ok <text>" or "error: <reason>". `done` may run before this returns or later, from the main
// loop.
void run_control_command(const std::string &line, CommandAnswer done);
