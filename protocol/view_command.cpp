/*
 * Writes and reads the set-view command in the C numeric locale, switching the thread's locale
 * around snprintf and strtod and restoring it afterwards.
 */
#include "view_command.h"

#include "commands.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

// Written and read in the C locale whatever the process's: a comma would end a number.
static locale_t c_locale() {
  // Made once and kept for the life of the process; only the numeric category is C.
  static locale_t locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

std::string formatViewCommand(double zoom, double pan_x, double pan_y) {
  locale_t old = uselocale(c_locale());
  char text[128];
  // 17 significant digits read back as the same double.
  std::snprintf(text, sizeof text, "%04d %.17g %.17g %.17g", static_cast<int>(CMD_SET_VIEW), zoom,
                pan_x, pan_y);
  uselocale(old);
  return text;
}

bool parseViewArgument(const char *argument, double &zoom, double &pan_x, double &pan_y) {
  locale_t old = uselocale(c_locale());
  double values[3];
  const char *p = argument;
  bool ok = true;
  for (double &value : values) {
    char *end = nullptr;
    value = std::strtod(p, &end);
    // Each number must end at a blank or at the end of the text, so "1.5x 2 3" fails; NaN and
    // infinity are refused.
    if (end == p || (*end != '\0' && *end != ' ' && *end != '\t') || !std::isfinite(value)) {
      ok = false;
      break;
    }
    p = end;
  }
  uselocale(old);
  if (!ok)
    return false;
  while (*p == ' ' || *p == '\t')
    ++p;
  // The zoom has no bound here; only the pans are limited.
  if (*p != '\0' || std::fabs(values[1]) > VIEW_PAN_LIMIT || std::fabs(values[2]) > VIEW_PAN_LIMIT)
    return false;
  zoom = values[0];
  pan_x = values[1];
  pan_y = values[2];
  return true;
}
