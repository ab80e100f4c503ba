// Which X display a tile opens.
//
// Each wall machine's tiles open that machine's own screen. The MPI launcher does not hand the
// controller's DISPLAY to processes it starts on other machines (and the controller's screen
// would be the wrong one there), so a tile that has no DISPLAY of its own opens ":0", unless
// the operator names another display for its machine in WALL_DISPLAYS, which the launcher
// hands to every process: entries "host=display" separated by blanks or commas, for example
// "wall-a=:0 wall-c=:1".
#pragma once

#include <string>

// The display for a tile on machine `host`: the WALL_DISPLAYS entry (`wall_displays`, may be
// null) for that host, matched without regard to case against the full host name or its first
// part; else `inherited`, the process's own DISPLAY (set for tiles on the controller's
// machine), when it is set and not empty; else ":0".
std::string tileDisplay(const char *host, const char *wall_displays, const char *inherited);

// The same for this process: its host name and environment.
std::string tileDisplay();
