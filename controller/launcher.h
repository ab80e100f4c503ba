// The MPI launcher as a child process: start, still-running test, termination.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Splits a command line into arguments as a shell would: blanks separate, double and single
// quotes group, a backslash outside single quotes takes the next character literally.
std::vector<std::string> split_command_line(const char *line);

// Starts the command line in its own process group with the controller's environment (or the
// "NAME=value" entries given) and working directory, its standard output and error read
// through job_output. Returns 1 when the program was started, 0 when it could not be.
int launcher_start(const char *command_line, const std::vector<std::string> *environment = nullptr);

// 1 while the started launcher has not ended (it is not reaped by this test).
int launcher_running();

// How an ended launcher ended ("exit status 1", "ended by signal 9"); empty while it runs or
// when none was started.
std::string launcher_exit_text();

// Ends the launcher and its whole process group (SIGTERM, then SIGKILL after a few seconds),
// reaps it and forgets it. Does nothing when no launcher was started.
void launcher_terminate();

// The same without blocking: the grace after SIGTERM is waited for from the main loop, and
// `done` runs once the launcher is gone (before this returns when there is none or it has
// ended already).
void launcher_terminate_async(std::function<void()> done);
