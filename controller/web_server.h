// The web control: an HTTP server on the controller's own main loop that serves the control
// page and its API (commands as the control socket takes them, status, an event stream, the
// wall's preview, the picture library), for any holder of the start's token.
#pragma once

#include <string>

// Takes `--web [ADDR:]PORT` and `--library DIR` from the program's arguments (the others are
// left to the start-up). False with the reason for a bad value or a missing one.
bool web_options_take(int argc, char **argv, std::string &reason);

// After the settings are read: names the library given with --library, and starts the server
// when --web was given, with a new token in web.token and the page's address on standard
// output ("Web: http://ADDR:PORT/?token=TOKEN"). False (after a message on standard error)
// when it cannot listen.
bool web_server_start();
