// The view command's text: "5073 ZOOM PAN_X PAN_Y", the whole view in one command, in the
// units of the node's view (zoom 1 = the picture fills the wall; pans in window pixels, the
// picture's lower-left corner moved right and up). Numbers are written so that they read back
// exactly, with a point whatever the locale.
#pragma once

#include <string>

// Largest pan either way, in window pixels: far beyond any wall, small enough for exact sums.
inline constexpr double VIEW_PAN_LIMIT = 1e7;

// The command text; the values are sent as given (the node keeps the zoom within its bounds).
std::string formatViewCommand(double zoom, double pan_x, double pan_y);

// Reads the argument of a view command: three numbers separated by blanks, nothing after them,
// all finite, the pans within VIEW_PAN_LIMIT. Returns false (values unchanged) otherwise.
bool parseViewArgument(const char *argument, double &zoom, double &pan_x, double &pan_y);
