#include "display_config.h"

#include "activity_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <string>
#include <unistd.h>

static DisplaySettings settings;
static void (*pull_view)(DisplaySettings &) = nullptr;
static void (*push_view)(const DisplaySettings &) = nullptr;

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

// One line "KEY: value"; a bad value keeps what was there and says so in the log.
static void read_line(const char *line, DisplaySettings &read) {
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
  if (ok)
    return;
  std::string shown(value + std::strspn(value, " \t"));
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r'))
    shown.pop_back();
  std::string message = std::string(DISPLAY_SETTINGS_FILE) + ": the value of " + key + " (" +
                        shown.substr(0, 60) + ") is not valid and is ignored\n";
  log_append(message.c_str(), LOG_FAILURE);
}

void display_config_load() {
  DisplaySettings read;
  FILE *file = std::fopen(DISPLAY_SETTINGS_FILE, "r");
  if (file != nullptr) {
    char *line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, file) >= 0)
      read_line(line, read);
    std::free(line);
    std::fclose(file);
  }
  display_config_set(read);
}

int display_config_save() {
  DisplaySettings current = display_config_current();
  if (current == DisplaySettings{} && !g_file_test(DISPLAY_SETTINGS_FILE, G_FILE_TEST_EXISTS))
    return 1;
  std::string text = "# How the wall shows pictures: the gap between two tiles' pictures in "
                     "pixels (width height),\n# the fit (stretch or keep the proportions), and "
                     "whether photos are turned as their tag says (1)\n";
  text += "BEZEL: " + bezelText(current.bezel_width, current.bezel_height) + "\n";
  text += std::string("FIT: ") + fitText(current.keep) + "\n";
  text += std::string("ORIENT: ") + orientText(current.orient) + "\n";
  // Written beside the old file and renamed over it: an old file is never left half written.
  return g_file_set_contents(DISPLAY_SETTINGS_FILE, text.data(), static_cast<gssize>(text.size()),
                             nullptr)
             ? 1
             : 0;
}

std::vector<std::string> display_config_environment() {
  DisplaySettings current = display_config_current();
  std::vector<std::string> environment;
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
  if (current.bezel_width != defaults.bezel_width || current.bezel_height != defaults.bezel_height)
    environment.push_back(std::string(BEZEL_VARIABLE) + "=" +
                          bezelText(current.bezel_width, current.bezel_height));
  if (current.keep != defaults.keep)
    environment.push_back(std::string(FIT_VARIABLE) + "=" + fitText(current.keep));
  if (current.orient != defaults.orient)
    environment.push_back(std::string(ORIENT_VARIABLE) + "=" + orientText(current.orient));
  return environment;
}
