// The X display a tile opens, from its host name, WALL_DISPLAYS and its own DISPLAY.
#include "tile_display.h"

#include <gtest/gtest.h>

TEST(TileDisplay, MachineEntryThenOwnDisplayThenScreenZero) {
  struct Case {
    const char *host, *wall_displays, *inherited, *expected;
  } cases[] = {
      // A wall machine started over ssh has no DISPLAY: its own first screen.
      {"wall-a", nullptr, nullptr, ":0"},
      {"wall-a", "", "", ":0"},
      // The controller's machine keeps the DISPLAY it was started with.
      {"desk", nullptr, ":7", ":7"},
      {"desk", "wall-a=:1", ":7", ":7"},
      // The operator's entry for the machine wins, whatever the inherited DISPLAY.
      {"wall-a", "wall-a=:1", nullptr, ":1"},
      {"wall-a", "wall-a=:1", ":7", ":1"},
      {"wall-b", "wall-a=:1 wall-b=:2.1", nullptr, ":2.1"},
      {"wall-b", "wall-a=:1,wall-b=:2", nullptr, ":2"},
      {"wall-c", "wall-a=:1\twall-b=:2", nullptr, ":0"},
      // Host names: any case, full name or its first part.
      {"WALL-A", "wall-a=:3", nullptr, ":3"},
      {"wall-a.lan", "wall-a=:3", nullptr, ":3"},
      {"wall-a.lan", "wall-a.lan=:4 wall-a=:3", nullptr, ":4"},
      // Only a whole name matches; malformed entries are skipped.
      {"wall-ab", "wall-a=:3", nullptr, ":0"},
      {"wall-a", "wall-a= =:5 wall-a", nullptr, ":0"},
      {"wall-a", "=:5", nullptr, ":0"},
      {"", "=:5", nullptr, ":0"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(tileDisplay(c.host, c.wall_displays, c.inherited), c.expected)
        << "host '" << c.host << "', WALL_DISPLAYS '" << (c.wall_displays ? c.wall_displays : "")
        << "', DISPLAY '" << (c.inherited ? c.inherited : "") << "'";
}
