/*
 * Holds the display settings (bezel, fit, orient) and the picture library folder in file-level
 * state, and loads and saves them as "KEY: value" lines. When a view has registered its pull and
 * push callbacks, display_config_current first pulls the view's values and display_config_set
 * pushes to it, which keeps the two in step. It also gives the settings as JSON and as environment
 * variables for child processes.
 */
#include "display_config.h"

#include "activity_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <string>
#include <unistd.h>

static DisplaySettings settings;
static std::string library; // the picture library's folder; empty: none
static void (*pull_view)(DisplaySettings &) = nullptr;
static void (*push_view)(const DisplaySettings &) = nullptr;

// Either callback may be nullptr. The matching call then works on the stored settings alone.
void display_config_set_view(void (*pull)(DisplaySettings &),
                             void (*push)(const DisplaySettings &)) {
  pull_view = pull;
  push_view = push;
}

DisplaySettings display_config_current() {
  if (pull_view)
    pull_view(settings);
  return settings;
}

void display_config_set(const DisplaySettings &changed) {
  settings = changed;
  if (push_view)
    push_view(settings);
}

std::string display_config_library() { return library; }
void display_config_set_library(const std::string &folder) { library = folder; }

// The folder of a LIBRARY line: the value without the blanks around it.
static std::string libraryText(const char *value) {
  std::string text(value + std::strspn(value, " \t"));
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  return text;
}

// One line "KEY: value"; a bad value keeps what was there and says so in the log.
static void read_line(const char *line, DisplaySettings &read, std::string &read_library) {
  const char *colon = std::strchr(line, ':');
  if (line[0] == '#' || colon == nullptr)
    return;
  std::string key(line, static_cast<size_t>(colon - line));
  const char *value = colon + 1;
  bool ok = true;
  if (key == "BEZEL")
    ok = parseBezel(value, read.bezel_width, read.bezel_height);
  else if (key == "FIT")
    ok = parseFit(value, read.keep);
  else if (key == "ORIENT")
    ok = parseOrient(value, read.orient);
  else if (key == "LIBRARY")
    read_library = libraryText(value);
  if (ok)
    return;
  // The logged value drops its leading blanks and line end and is cut to 60 characters.
  std::string shown(value + std::strspn(value, " \t"));
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r'))
    shown.pop_back();
  std::string message = std::string(DISPLAY_SETTINGS_FILE) + ": the value of " + key + " (" +
                        shown.substr(0, 60) + ") is not valid and is ignored\n";
  log_append(message.c_str(), LOG_FAILURE);
}

void display_config_load() {
  // Starts from the defaults, not from the current settings, so keys missing from the file take
  // default values. A file that does not open gives all defaults and no library.
  DisplaySettings read;
  std::string read_library;
  FILE *file = std::fopen(DISPLAY_SETTINGS_FILE, "r");
  if (file != nullptr) {
    char *line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, file) >= 0)
      read_line(line, read, read_library);
    std::free(line);
    std::fclose(file);
  }
  // Goes through display_config_set so that a registered view shows the loaded values.
  display_config_set(read);
  library = read_library;
}

int display_config_save() {
  DisplaySettings current = display_config_current();
  // Nothing is written while every value is default and no file exists yet. An existing file is
  // always rewritten, so earlier non-default lines get replaced.
  if (current == DisplaySettings{} && library.empty() &&
      !g_file_test(DISPLAY_SETTINGS_FILE, G_FILE_TEST_EXISTS))
    return 1;
  std::string text = "# How the wall shows pictures: the gap between two tiles' pictures in "
                     "pixels (width height),\n# the fit (stretch or keep the proportions), and "
                     "whether photos are turned as their tag says (1)\n";
  text += "BEZEL: " + bezelText(current.bezel_width, current.bezel_height) + "\n";
  text += std::string("FIT: ") + fitText(current.keep) + "\n";
  text += std::string("ORIENT: ") + orientText(current.orient) + "\n";
  if (!library.empty())
    text += "LIBRARY: " + library + "\n";
  // Written beside the old file and renamed over it: an old file is never left half written.
  return g_file_set_contents(DISPLAY_SETTINGS_FILE, text.data(), static_cast<gssize>(text.size()),
                             nullptr)
             ? 1
             : 0;
}

std::string display_config_json() {
  DisplaySettings current = display_config_current();
  // For example {"bezel":[10,20],"fit":"keep","orient":...}. The orient text is placed without
  // quotes.
  return "{\"bezel\":[" + std::to_string(current.bezel_width) + "," +
         std::to_string(current.bezel_height) + "],\"fit\":\"" + fitText(current.keep) +
         "\",\"orient\":" + orientText(current.orient) + "}";
}

std::vector<std::string> display_config_environment() {
  DisplaySettings current = display_config_current();
  std::vector<std::string> environment;
  // Copies the process environment without any entries named exactly as one of the three variables
  // followed by '=', so an inherited value cannot reach the child.
  for (char **variable = environ; *variable != nullptr; ++variable) {
    const char *entry = *variable;
    bool ours = false;
    for (const char *name : {BEZEL_VARIABLE, FIT_VARIABLE, ORIENT_VARIABLE}) {
      size_t length = std::strlen(name);
      ours = ours || (std::strncmp(entry, name, length) == 0 && entry[length] == '=');
    }
    if (!ours)
      environment.emplace_back(entry);
  }
  const DisplaySettings defaults;
  // Only values that differ from the defaults are added, so the child sees no variable for a
  // default setting.
  if (current.bezel_width != defaults.bezel_width || current.bezel_height != defaults.bezel_height)
    environment.push_back(std::string(BEZEL_VARIABLE) + "=" +
                          bezelText(current.bezel_width, current.bezel_height));
  if (current.keep != defaults.keep)
    environment.push_back(std::string(FIT_VARIABLE) + "=" + fitText(current.keep));
  if (current.orient != defaults.orient)
    environment.push_back(std::string(ORIENT_VARIABLE) + "=" + orientText(current.orient));
  return environment;
}
