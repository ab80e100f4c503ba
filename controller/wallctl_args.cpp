/*
 * Turns wallctl's argument list into one request: a line to send, a help topic, or a usage error.
 * Options are picked out wherever they stand. The remaining words form the command, which is
 * checked against the control command table's word counts. For load and show a path is made
 * absolute, then the whole line must fit CONTROL_LINE_MAX. The help texts take each command's
 * usage from that table and add the description from COMMAND_HELP with the same word.
 */
#include "wallctl_args.h"

#include "control_commands.h"
#include "show_options.h"

#include <cstring>

namespace {
// One description per command word. It is matched to the control command table by string
// comparison, so a word with no entry here gets only its usage line in the help.
struct CommandHelp {
  const char *word;
  const char *text;
};

const CommandHelp COMMAND_HELP[] = {
    {"start", "Starts a display session. With W and H (1 to 5) the grid, with full or window the "
              "screen mode; they stay set for later starts."},
    {"stop", "Ends the display session. Under supervision it also ends the supervision, during "
             "a back-off too."},
    {"load", "Loads the picture at PATH on every tile and makes it the image setting. A relative "
             "PATH is taken from the folder wallctl is called in. With --wait, returns once "
             "every tile shows it (exit 0) or one refused it or ended (exit 1)."},
    {"zoom", "Zooms in or out by the zoom step, or back to the whole picture."},
    {"zoom-step", "Sets the zoom step in per cent (0 to 1000) and sends it to the display."},
    {"pan", "Pans by the pan step, or back to the centre."},
    {"pan-step", "Sets the pan step in pixels (0 to 1000) and sends it to the display."},
    {"view", "Sets the whole view at once: ZOOM (1: the picture fills the wall) and the "
             "picture's offset PX PY in window pixels, as status reports them."},
    {"bezel", "Sets the pixels hidden by the screens' frames, across and up (from the next "
              "start)."},
    {"fit", "Stretches the picture over the wall, or keeps its proportions (from the next "
            "start)."},
    {"orient", "Turns JPEG photos as their orientation tag says (1) or not (0), from the next "
               "start."},
    {"show", "Shows the pictures of a folder (in name order) or of a list file (one path a line; "
             "relative paths from the list's folder; # starts a comment) one after another, "
             "each for SECONDS (default 30), in random order with --shuffle, over and over "
             "(--loop, the default) or once (--once). A picture a tile refuses is skipped. "
             "The show goes on in every session until `show stop`, also after the controller "
             "restarts. A relative path is taken from the folder wallctl is called in."},
    {"next", "Shows the slideshow's next picture now; its time starts again."},
    {"previous", "Shows the slideshow's previous picture now; its time starts again."},
    {"status", "Prints the state of the controller and the wall as one line of JSON: session, "
               "grid, picture, view, each tile's last load, the slideshow and the supervision."},
    {"quit", "Ends the controller (refused during a session)."},
};

const char *const OPTIONS_HELP =
    "options (before or after the command):\n"
    "  -C DIR      the controller's folder (default: the current folder)\n"
    "  --wait      with load: return once every tile has the picture\n"
    "  -h, --help  this help; `wallctl help COMMAND` describes one command\n"
    "  --          what follows belongs to the command, even when it starts with -\n";

// Only a leading '/' counts as absolute, so "~/pics" or an empty path is resolved against the
// caller's folder.
bool absolute(const std::string &path) { return !path.empty() && path[0] == '/'; }

// Joins a relative path to the caller's folder without doubled slashes. For example, caller
// "/home/u/" and path "././pics" give "/home/u/pics", and path "." gives "/home/u". With an empty
// caller folder the path is returned unchanged.
std::string resolved(const std::string &path, const std::string &caller_folder) {
  if (absolute(path) || caller_folder.empty())
    return path;
  std::string relative = path;
  // Repeated leading "./" are stripped; "../" is kept as it is, so "../a" becomes "/home/u/../a".
  while (relative.compare(0, 2, "./") == 0)
    relative.erase(0, 2);
  if (relative == ".")
    relative.clear();
  std::string folder = caller_folder;
  // The size check keeps the root folder "/" from being reduced to an empty string.
  if (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  if (relative.empty())
    return folder;
  // Under the root the separator is not added again: caller "/" with "a" gives "/a", not "//a".
  return folder == "/" ? "/" + relative : folder + "/" + relative;
}

// Each error path returns a fresh request, so any -C folder or --wait already read is dropped with
// it.
WallctlRequest usage_error(std::string problem) {
  WallctlRequest request;
  request.kind = WallctlRequest::USAGE_ERROR;
  request.problem = std::move(problem);
  return request;
}
} // namespace

// Options are read in one pass. Help is settled first, then the command word and its word count,
// then the command-specific building of the line.
WallctlRequest parse_wallctl_arguments(const std::vector<std::string> &arguments,
                                       const std::string &caller_folder) {
  WallctlRequest request;
  std::vector<std::string> words; // the command and its words
  bool options_end = false, help = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string &argument = arguments[i];
    // A lone "-" is only one character long, so it is a word. After "--" nothing is treated as an
    // option.
    bool option_like = !options_end && argument.size() > 1 && argument[0] == '-';
    if (!option_like) {
      words.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options_end = true;
    } else if (argument == "-C") {
      if (i + 1 >= arguments.size())
        return usage_error("-C needs a folder");
      request.folder = arguments[++i];
    } else if (argument.compare(0, 2, "-C") == 0) {
      request.folder = argument.substr(2);
    } else if (argument == "--wait") {
      request.wait = true;
    } else if (argument == "-h" || argument == "--help") {
      help = true;
    } else if (!words.empty()) {
      words.push_back(argument); // the command's own option (show's --every, ...)
    } else {
      return usage_error("unknown option " + argument);
    }
  }
  // Help can come from -h anywhere or from the word "help". "wallctl load -h" and "wallctl help
  // load" both give the topic "load", while "wallctl -h" gives an empty topic, meaning the whole
  // help.
  if (help || (!words.empty() && words[0] == "help")) {
    request.kind = WallctlRequest::HELP;
    if (!words.empty() && words[0] == "help" && words.size() > 2)
      return usage_error("help takes one command");
    std::string topic = words.empty()        ? ""
                        : words[0] == "help" ? words.size() > 1 ? words[1] : ""
                                             : words[0];
    if (!topic.empty() && find_control_command(topic.c_str()) == nullptr)
      return usage_error("unknown command " + topic);
    request.help_topic = topic;
    return request;
  }
  if (words.empty())
    return usage_error("no command");
  const ControlCommand *command = find_control_command(words[0].c_str());
  if (command == nullptr)
    return usage_error("unknown command " + words[0]);
  request.command = command->word;
  std::vector<std::string> rest(words.begin() + 1, words.end());
  int count = static_cast<int>(rest.size());
  // For a rest-of-line command any number of words counts as one, so "load my pic.png" given as
  // two arguments passes a maximum of one.
  if (command->rest_of_line)
    count = count > 0 ? 1 : 0;
  // For start, one word alone is refused: a grid width needs its height.
  if (count < command->min_words || count > command->max_words ||
      (request.command == "start" && count == 1))
    return usage_error(std::string("usage: ") + command->usage);

  std::string line = command->word;
  // Separate arguments are joined with single spaces into one path before being resolved.
  if (request.command == "load") {
    std::string path;
    for (const std::string &word : rest)
      path += (path.empty() ? "" : " ") + word;
    line += " " + resolved(path, caller_folder);
  } else if (request.command == "show") {
    ShowOptions options;
    std::string reason;
    // Show's words are parsed and written out again by format_show_options, so the controller
    // receives them in that function's form with an absolute source.
    if (!parse_show_options(rest, options, reason))
      return usage_error(reason);
    options.source = resolved(options.source, caller_folder);
    line += " " + format_show_options(options);
  } else {
    for (const std::string &word : rest)
      line += " " + word;
  }
  // One byte more than the line's length is counted, so a line of exactly CONTROL_LINE_MAX bytes
  // is refused.
  if (line.size() + 1 > static_cast<size_t>(CONTROL_LINE_MAX))
    return usage_error("the command is too long");
  request.kind = WallctlRequest::SEND;
  request.line = line;
  return request;
}

// Returns an empty string for an unknown word, otherwise the usage line followed by every
// COMMAND_HELP entry with that word.
std::string wallctl_command_help(const std::string &word) {
  const ControlCommand *command = find_control_command(word.c_str());
  if (command == nullptr)
    return "";
  std::string out = std::string("usage: wallctl [OPTIONS] ") + command->usage + "\n";
  for (const CommandHelp &entry : COMMAND_HELP)
    if (word == entry.word)
      out += std::string("  ") + entry.text + "\n";
  return out;
}

// Lists the usage lines in the order of CONTROL_COMMANDS, then the options.
std::string wallctl_usage() {
  std::string out = "usage: wallctl [OPTIONS] COMMAND [ARGUMENT...]\ncommands:\n";
  for (const ControlCommand &command : CONTROL_COMMANDS)
    out += std::string("  ") + command.usage + "\n";
  return out + OPTIONS_HELP;
}

// For each command in table order: its usage, then its description indented beneath it.
std::string wallctl_help() {
  std::string out = "wallctl sends one command to the wall's controller through its control "
                    "socket quellin.sock\nand prints the answer. Exit status: 0 done, 1 refused "
                    "or no controller, 2 usage error.\n\n";
  out += "usage: wallctl [OPTIONS] COMMAND [ARGUMENT...]\n\n";
  for (const ControlCommand &command : CONTROL_COMMANDS) {
    out += std::string(command.usage) + "\n";
    for (const CommandHelp &entry : COMMAND_HELP)
      if (std::strcmp(command.word, entry.word) == 0)
        out += std::string("    ") + entry.text + "\n";
  }
  return out + "\n" + OPTIONS_HELP;
}
