// How the wall shows its pictures, as both programs write it: the controller keeps the settings
// in display.conf ("BEZEL: W H", "FIT: stretch|keep", "ORIENT: 0|1") and hands the ones that
// differ from the defaults to the node in its launch environment, with the same value texts.
// A node started without them shows the plain wall.
#pragma once

#include <string>

struct DisplaySettings {
  int bezel_width = 0;  // pixels hidden between two tiles side by side
  int bezel_height = 0; // between two tiles one above the other
  bool keep = false;    // fit: false = stretch over the wall, true = keep the proportions
  bool orient = false;  // turn photos as their EXIF orientation tag says

  bool operator==(const DisplaySettings &) const = default;
};

inline constexpr int MAX_BEZEL = 10000; // largest bezel, in pixels

// The launch environment's variables.
inline constexpr const char *BEZEL_VARIABLE = "PAVIX_BEZEL";
inline constexpr const char *FIT_VARIABLE = "PAVIX_FIT";
inline constexpr const char *ORIENT_VARIABLE = "PAVIX_ORIENT";

// Value texts, blanks around them allowed. Each returns false (and leaves its outputs alone)
// for a text that is no such value.
bool parseBezel(const char *text, int &width, int &height); // two whole numbers 0 ... MAX_BEZEL
bool parseFit(const char *text, bool &keep);                // "stretch" or "keep"
bool parseOrient(const char *text, bool &orient);           // "0" or "1"

std::string bezelText(int width, int height); // "W H"
const char *fitText(bool keep);
const char *orientText(bool orient);
