// wallctl's command line: its options (before or after the command), the command line it
// sends, and the help texts.
#pragma once

#include <string>
#include <vector>

struct WallctlRequest {
  enum Kind { SEND, HELP, USAGE_ERROR } kind = USAGE_ERROR;
  std::string folder;     // -C DIR: the controller's folder; empty for the current one
  bool wait = false;      // --wait
  std::string line;       // SEND: the command line for the control socket
  std::string command;    // SEND: its command word
  std::string help_topic; // HELP: a command word, or empty for the whole help
  std::string problem;    // USAGE_ERROR: what is wrong
};

// Reads wallctl's arguments (without the program's name). Relative paths of `load` and `show`
// are made absolute against caller_folder, the folder wallctl was called from. A `--` ends
// the options: every word after it belongs to the command.
WallctlRequest parse_wallctl_arguments(const std::vector<std::string> &arguments,
                                       const std::string &caller_folder);

// The help: every command with what it does, or one command's usage and description (an
// empty text for a word that is no command).
std::string wallctl_help();
std::string wallctl_command_help(const std::string &word);
// The short usage printed with a usage error.
std::string wallctl_usage();
