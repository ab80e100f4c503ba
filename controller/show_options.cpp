/*
 * Parses the words of a show command into ShowOptions and formats options back into such words. A
 * lone stop word asks to stop the show; otherwise flags set the interval, shuffle and looping, and
 * every other word joins the source with single spaces, so a path split at its spaces comes back
 * together.
 */
#include "show_options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

static bool seconds(const std::string &text, double &value) {
  char *end = nullptr;
  // The whole text must be read as a finite number in range; 2s or an empty text fails.
  value = std::strtod(text.c_str(), &end);
  return !text.empty() && end != nullptr && *end == '\0' && std::isfinite(value) &&
         value >= SHOW_EVERY_MIN && value <= SHOW_EVERY_MAX;
}

bool parse_show_options(const std::vector<std::string> &words, ShowOptions &options,
                        std::string &reason) {
  // Options start from their defaults on every call, so nothing is carried over from an earlier
  // parse.
  options = ShowOptions{};
  if (words.size() == 1 && words[0] == "stop") {
    options.stop = true;
    return true;
  }
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string &word = words[i];
    if (word == "--every") {
      if (i + 1 >= words.size() || !seconds(words[i + 1], options.every)) {
        reason = "--every takes a number of seconds from 0.5 to 86400";
        return false;
      }
      ++i;
    } else if (word == "--shuffle") {
      options.shuffle = true;
    } else if (word == "--loop") {
      options.loop = true;
    } else if (word == "--once") {
      options.loop = false;
    } else if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
      reason = "unknown option " + word;
      return false;
    } else {
      if (!options.source.empty())
        options.source += ' ';
      options.source += word;
    }
  }
  if (options.source.empty()) {
    reason = "show needs a folder or a list file";
    return false;
  }
  return true;
}

std::string format_show_options(const ShowOptions &options) {
  if (options.stop)
    return "stop";
  char every[32];
  // %g drops trailing zeros, so 2.5 gives 2.5 and 10 gives 10.
  std::snprintf(every, sizeof every, "%g", options.every);
  std::string out = options.source;
  // The interval is written only when it differs from the default, and loop only when off, so
  // parsing the result gives back the same options.
  if (options.every != SHOW_EVERY_DEFAULT)
    out += std::string(" --every ") + every;
  if (options.shuffle)
    out += " --shuffle";
  if (!options.loop)
    out += " --once";
  return out;
}
