// The wall's display settings (bezels, fit, photo orientation): kept in display.conf beside
// conf, so that conf keeps its lines; shown by the window, which registers its two functions;
// handed to the node in the launcher's environment, only those that differ from the defaults.
#pragma once

#include "display_settings.h"

#include <string>
#include <vector>

inline constexpr const char *DISPLAY_SETTINGS_FILE = "display.conf";

// The window's part: pull copies what its widgets hold into the settings before they are used,
// push shows the settings after they were read. Without a window both stay unset.
void display_config_set_view(void (*pull)(DisplaySettings &),
                             void (*push)(const DisplaySettings &));

// Reads display.conf ("BEZEL: W H", "FIT: stretch|keep", "ORIENT: 0|1"). A missing file or
// line leaves the default; a bad value is ignored with a red log line.
void display_config_load();

// Writes display.conf, unless the settings are the defaults and there is no file yet. Returns
// 1 when written or not needed, 0 when the file could not be written (the old one stays).
int display_config_save();

// The settings as they are now (after pulling the window's).
DisplaySettings display_config_current();
void display_config_set(const DisplaySettings &settings);

// The picture library's folder (line "LIBRARY: DIR"; none when missing or empty), kept with
// the display settings and written with them.
std::string display_config_library();
void display_config_set_library(const std::string &folder);

// The settings as a JSON object for status: {"bezel":[W,H],"fit":"stretch","orient":0}.
std::string display_config_json();

// The launcher's environment: the controller's own without the node's display variables, and
// one for each setting that differs from its default.
std::vector<std::string> display_config_environment();
