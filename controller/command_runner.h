// One control command run as the control socket runs it, for the other front ends.
#pragma once

#include <functional>
#include <string>

using CommandAnswer = std::function<void(const std::string &answer)>;
// Runs one control command line (without its line end) as the control socket does and calls
// `done` exactly once with the answer line the socket would send, without line end: "ok",
// "ok <text>" or "error: <reason>". `done` may run before this returns or later, from the main
// loop.
void run_control_command(const std::string &line, CommandAnswer done);
