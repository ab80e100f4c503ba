// The control socket quellin.sock in the working folder: one command line in, one answer
// line out ("ok ..." or "error: <reason>"), for scripts, wallctl and other programs.
#pragma once

#include <string>

// Creates the socket (mode 0600) and serves it from the main loop. A socket that a live
// controller holds is left alone (returns 0 with the reason); a stale one is replaced.
int control_socket_open(std::string &error);

// Removes our socket (at exit).
void control_socket_close();
