// The operator's settings file "conf" in the working directory.
#pragma once

#include "settings.h"

#include <string>

inline constexpr const char *CONFIG_FILE = "conf";

// Reads conf into settings, over the values they hold; writes the default file first when
// conf does not open.
void load_config(Settings &settings);

// Writes conf from settings. Returns 1, or 0 when it could not be written; a failed write
// leaves the previous file whole.
int save_config(const Settings &settings);

// The fifteen lines written when conf is missing, with this installation's paths.
std::string default_config_text();
