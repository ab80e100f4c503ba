/*
 * Picks the display by scanning the WALL_DISPLAYS entries in order, where the first match wins,
 * then falls back to DISPLAY and then ":0".
 */
#include "tile_display.h"

#include <cstdlib>
#include <strings.h>
#include <unistd.h>

namespace {
bool sameHost(const std::string &named, const std::string &host) {
  if (named.empty())
    return false;
  // The host "wall-a.lab" matches the entry "wall-a" too; a host with no dot uses its whole name
  // here.
  std::string first_part = host.substr(0, host.find('.'));
  return strcasecmp(named.c_str(), host.c_str()) == 0 ||
         strcasecmp(named.c_str(), first_part.c_str()) == 0;
}
} // namespace

std::string tileDisplay(const char *host, const char *wall_displays, const char *inherited) {
  std::string entries = wall_displays ? wall_displays : "";
  std::string own_host = host ? host : "";
  size_t at = 0;
  while (at < entries.size()) {
    // Repeated separators give empty entries, which have no '=' and are skipped, as is an entry
    // such as "wall-a=".
    size_t end = entries.find_first_of(" \t\n,", at);
    if (end == std::string::npos)
      end = entries.size();
    std::string entry = entries.substr(at, end - at);
    at = end + 1;
    size_t equals = entry.find('=');
    if (equals != std::string::npos && equals + 1 < entry.size() &&
        sameHost(entry.substr(0, equals), own_host))
      return entry.substr(equals + 1);
  }
  if (inherited && *inherited)
    return inherited;
  return ":0";
}

std::string tileDisplay() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0)
    host[0] = '\0';
  return tileDisplay(host, std::getenv("WALL_DISPLAYS"), std::getenv("DISPLAY"));
}
