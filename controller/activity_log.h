// What the controller did, for the operator: the window's coloured log view, or standard
// output when the controller runs without a window.
#pragma once

enum LogKind : int { LOG_TEXT = 0, LOG_VALUE = 1, LOG_FAILURE = 2 };

// Appends the text exactly as given (no line end added) in the colour of its kind.
void log_append(const char *text, int kind);

// Where log_append's texts go from now on; nullptr: standard output.
void log_set_sink(void (*sink)(const char *text, int kind));
