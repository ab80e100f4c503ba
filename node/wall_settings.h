// The tile's display settings (bezels, fit, orientation), read once from the launch
// environment: the controller sets the variables only for settings that differ from the
// defaults, so a node started without them shows the plain wall.
#pragma once

#include "display_settings.h"

// Reads the variables; logs each one set, and ignores a bad value with a log line.
DisplaySettings wallSettingsFromEnvironment();
