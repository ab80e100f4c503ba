/*
 * Builds the tile's display settings from three environment variables, starting from a default
 * DisplaySettings; each variable is read, parsed and logged separately, so one that is unset or
 * rejected does not stop the others being read.
 */
#include "wall_settings.h"

#include "log.h"

#include <cstdlib>

DisplaySettings wallSettingsFromEnvironment() {
  DisplaySettings settings;
  // An unset variable leaves its field as the default-constructed settings have it.
  if (const char *text = std::getenv(BEZEL_VARIABLE)) {
    // A rejected value is logged cut to 40 characters (%.40s), so a long value still gives a short
    // log line.
    if (parseBezel(text, settings.bezel_width, settings.bezel_height))
      logInfo("wallSettings: bezels of %d x %d pixels\n", settings.bezel_width,
              settings.bezel_height);
    else
      logInfo("wallSettings: %s \"%.40s\" is no bezel (width and height, 0 to %d pixels); "
              "ignored\n",
              BEZEL_VARIABLE, text, MAX_BEZEL);
  }
  if (const char *text = std::getenv(FIT_VARIABLE)) {
    if (parseFit(text, settings.keep))
      logInfo("wallSettings: fit %s\n", fitText(settings.keep));
    else
      logInfo("wallSettings: %s \"%.40s\" is no fit (stretch or keep); ignored\n", FIT_VARIABLE,
              text);
  }
  if (const char *text = std::getenv(ORIENT_VARIABLE)) {
    if (parseOrient(text, settings.orient))
      logInfo("wallSettings: orientation tags %s\n", settings.orient ? "applied" : "ignored");
    else
      logInfo("wallSettings: %s \"%.40s\" is not 0 or 1; ignored\n", ORIENT_VARIABLE, text);
  }
  return settings;
}
