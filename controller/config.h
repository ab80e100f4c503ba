// The operator's settings file "conf" in the working directory.
#pragma once

#include <string>

inline constexpr const char *CONFIG_FILE = "conf";

// Reads conf into the window's widgets and one_screen; writes the default file first when
// conf does not open.
void load_config();

// Writes conf from the window. A failed write leaves the previous file whole and shows
// "Couldn't save configuration file".
void save_config();

// The fifteen lines written when conf is missing, with this installation's paths.
std::string default_config_text();
