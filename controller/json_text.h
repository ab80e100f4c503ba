// Text as a JSON string, for the status line, the slideshow's state in it and the web page's
// events.
#pragma once

#include <string>

// `raw` quoted and escaped as a JSON string; bytes that are not UTF-8 become U+FFFD.
std::string json_quoted(const std::string &raw);
