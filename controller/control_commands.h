// The control socket's commands, one text line each, for the controller and wallctl.
#pragma once

#include <cstring>

inline constexpr const char *CONTROL_SOCKET = "quellin.sock"; // in the controller's folder
inline constexpr int CONTROL_LINE_MAX = 4096; // longest command line, its line end included

struct ControlCommand {
  const char *word;
  int min_words, max_words; // words after the command's own
  bool rest_of_line;        // the argument is the rest of the line, spaces included
  const char *usage;
};

inline constexpr ControlCommand CONTROL_COMMANDS[] = {
    {"start", 0, 3, false, "start [W H [full|window]]"},
    {"stop", 0, 0, false, "stop"},
    {"load", 1, 1, true, "load PATH"},
    {"zoom", 1, 1, false, "zoom in|out|reset"},
    {"zoom-step", 1, 1, false, "zoom-step PERCENT"},
    {"pan", 1, 1, false, "pan up|down|left|right|centre"},
    {"pan-step", 1, 1, false, "pan-step PIXELS"},
    {"view", 3, 3, false, "view ZOOM PX PY"},
    {"bezel", 2, 2, false, "bezel WIDTH HEIGHT"},
    {"fit", 1, 1, false, "fit stretch|keep"},
    {"orient", 1, 1, false, "orient 0|1"},
    {"show", 1, CONTROL_LINE_MAX, false,
     "show DIR|LISTFILE [--every SECONDS] [--shuffle] [--loop|--once], show stop"},
    {"next", 0, 0, false, "next"},
    {"previous", 0, 0, false, "previous"},
    {"status", 0, 0, false, "status"},
    {"quit", 0, 0, false, "quit"},
};

inline const ControlCommand *find_control_command(const char *word) {
  for (const ControlCommand &command : CONTROL_COMMANDS)
    if (std::strcmp(command.word, word) == 0)
      return &command;
  return nullptr;
}
