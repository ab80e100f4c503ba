// What happens in the controller, for those who watch it as it happens (the web page's event
// stream): the log's texts with their colours, session state changes and the tiles' load
// outcomes. Each event is a type and a JSON object; observers are called from the main loop.
#pragma once

#include "json_text.h"

#include <string>

using EventObserver = void (*)(const char *type, const std::string &json);

// Adds an observer; from then on events are made (without one, the hooks cost nothing).
void events_observe(EventObserver observer);

// The hooks. events_log and events_session_state run on the main loop; events_tile may run
// on any thread (the recorder's) and reaches the observers from the main loop.
void events_log(const char *text, int kind);
void events_session_state(int state);
void events_tile(int tile, int loads, const std::string &outcome, int width, int height);
