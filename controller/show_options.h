// The words of a `show` command: a folder or list file and how to show it, or `stop`. Shared
// by the controller and wallctl (which resolves the path before sending it).
#pragma once

#include <string>
#include <vector>

inline constexpr double SHOW_EVERY_DEFAULT = 30;
inline constexpr double SHOW_EVERY_MIN = 0.5;
inline constexpr double SHOW_EVERY_MAX = 86400;

struct ShowOptions {
  bool stop = false;  // `show stop`
  std::string source; // the folder or list file, its words joined by single spaces
  double every = SHOW_EVERY_DEFAULT;
  bool shuffle = false;
  bool loop = true;
};

// Reads the words after `show`. Options may stand anywhere; the other words make the path.
// Returns false with a reason for words that make no show.
bool parse_show_options(const std::vector<std::string> &words, ShowOptions &options,
                        std::string &reason);

// The words after `show` that say the same, with `source` as the path.
std::string format_show_options(const ShowOptions &options);
