// The node's two log routines.
//
// logInfo: a tile writes "P[rank]\t" and the message to its log file and flushes; the relay
// sends the message to the controller. logFatal writes the message on standard error (the relay
// also sends the message and "Exit..."), then ends the process with status -1. A tile on a
// machine the launcher reached over ssh follows the message with the line
// "Tile N on HOST ended with the error above.", so the operator can tell which machine it was.
// A message longer than the 1024-byte log buffer is cut to fit.
#pragma once

void logInfo(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void logFatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
// logFatal's message as it is written, without ending the process: for callers that end it
// themselves with another status or way (a reader's outcome).
void logFatalLine(const char *message);

// A message on standard error only, not a log line: a library's own error text (the GIF
// reader's), written as one piece and flushed.
void logError(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Every message of the three routines above is also handed to the listener, before it is
// written (none, the start value: to nobody). The listener runs on the calling thread.
enum class LogKind { info, error, fatal };
void logSetListener(void (*listener)(LogKind kind, const char *message));

// The relay's socket to the controller, where its messages go; until it is set (-1) they are
// dropped.
void logSetLink(int socket);
int logLink(); // that socket, or -1

// Whether a tile's fatal message is followed by the line naming its tile and machine; off (the
// start value) for a wall on one machine and for the tools that read files as a tile does.
void logSetMachineLine(bool on);
