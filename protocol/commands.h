// Command codes and the layout of a command text, shared by the controller and the node.
//
// A command text is a four-digit decimal code, optionally followed by one space and an
// argument that runs to the end of the text. One text is one send of at most TEXT_MAX bytes.
#pragma once

enum CommandCode : int {
  CMD_WINDOW_RESTORE = 1056,
  CMD_FULL_SCREEN = 1057,
  CMD_ZOOM_IN = 5061,
  CMD_ZOOM_OUT = 5062,
  CMD_ZOOM_RESET = 5063,
  // Sent only by the controller's view command: sets zoom and both pans at once
  // (view_command.h).
  CMD_SET_VIEW = 5073,
  CMD_SET_ZOOM_STEP = 5071,
  CMD_SET_PAN_STEP = 5072,
  CMD_PAN_DOWN = 6061,
  CMD_PAN_UP = 6062,
  CMD_PAN_RIGHT = 6063,
  CMD_PAN_LEFT = 6064,
  CMD_PAN_RESET = 6065,
  CMD_LOAD_IMAGE = 7061,
  // Sent only by the slideshow. "7062 PATH": the tiles read the picture into their spare
  // memory and keep showing the current one; "7063": they show the prepared picture at once,
  // as a load of it would (a load meanwhile drops it); "7063 +MS": they draw it at once and
  // show it MS milliseconds (at most SWITCH_LEAD_MAX_MS) after the command reached them, all
  // in the same frame; a command meanwhile shows after it.
  CMD_PRELOAD_IMAGE = 7062,
  CMD_SHOW_PRELOADED = 7063,
  // Sent only when the controller is asked how the tiles are: every tile reports the outcome
  // of its last load, and the relay sends the reports upstream as STATUS_REPORT lines. Its
  // argument is a number that the relay's last line repeats.
  CMD_REPORT_STATUS = 8061,
  // Sent only when the controller is asked for the live picture of the wall: every tile sends a
  // small capture of its window to the relay, which forwards them upstream as CAPTURE_MARK
  // blocks. Its argument is a number that each capture repeats.
  CMD_CAPTURE_WALL = 8062,
  CMD_QUIT = 9999,
};

// The lines the relay sends upstream for CMD_REPORT_STATUS, after this prefix:
//   "tile %d load %d shown %dx%d", "tile %d load %d refused", "tile %d load %d none"
//   (the tile's rank, how many loads it has taken, the outcome of the last one),
//   "tile %d preload %d ready", "tile %d preload %d refused", "tile %d preload %d full" (the
//   picture does not fit beside the one on show; once a tile has been sent a
//   CMD_PRELOAD_IMAGE: how many, the outcome of the last one),
//   "view %f %f %f" (pan x, pan y, zoom of the relay), "done %d" (the request's number).
inline constexpr const char *STATUS_REPORT = "reportStatus: ";

// A tile's capture upstream, only after CMD_CAPTURE_WALL: the line
//   "\001capture REQUEST TILE COLUMN ROW WINDOW_W WINDOW_H WIDTH HEIGHT BYTES\n"
// then BYTES (= WIDTH x HEIGHT x 3) bytes of RGB pixels, bottom row first: the tile's window
// (WINDOW_W x WINDOW_H) scaled down to at most CAPTURE_SIDE pixels a side (and few enough
// pixels for MPI to send at once).
inline constexpr const char *CAPTURE_MARK = "\001capture ";
inline constexpr int CAPTURE_SIDE = 160;

inline constexpr int LINK_PORT = 9000;    // the controller listens here, the relay connects here
inline constexpr int TEXT_MAX = 1024;     // longest text of one send or receive
inline constexpr int CODE_LENGTH = 4;     // bytes of the code at the start of a command text
inline constexpr int ARGUMENT_OFFSET = 5; // the argument starts after the code and one space
inline constexpr int STEP_TEXT_SIZE = 16; // buffer for "5071 %3.2f" / "5072 %3.2f"
inline constexpr int SWITCH_LEAD_MAX_MS = 1000; // the longest lead of a "7063 +MS"

// The text of a command without argument: its four-digit code, into out[CODE_LENGTH + 1].
void formatCode(char *out, int code);

// Decimal integer as C's atoi reads it (leading white space, a sign, digits up to the first
// non-digit, no digits give 0), saturated at the int range instead of overflowing.
int decimalValue(const char *text);

// Decimal floating-point number as C's atof reads it; no number gives 0.
double numberValue(const char *text);

// The lead of a CMD_SHOW_PRELOADED argument in milliseconds: "+MS" (or "MS") gives MS, at most
// SWITCH_LEAD_MAX_MS; anything else (none, a sign, no digits) 0.
int switchLeadMs(const char *argument);

// Formats a step command ("5071 %3.2f" or "5072 %3.2f") into out[STEP_TEXT_SIZE].
// Returns 1 when the text fits, 0 when it would be cut (out then holds no command).
int formatStepCommand(char *out, int code, double value);
