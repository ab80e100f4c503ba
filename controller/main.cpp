// quellin: the controller of the image wall. `quellin --headless` runs it without a window;
// `--supervise` keeps a session running (see supervisor.h); `--web [ADDR:]PORT` serves the web
// control page, `--library DIR` names its picture library.
#include "startup.h"
#include "web_server.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
  std::string reason;
  if (!web_options_take(argc, argv, reason)) {
    std::fprintf(stderr, "quellin: %s\n", reason.c_str());
    return 2;
  }
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0)
      headless = true;
    else if (std::strcmp(argv[i], "--supervise") == 0)
      startup_supervise();
  }
  if (headless)
    return controller_headless();
  // Any other argument is ignored, as the window's start-up always did.
  char name[] = "Orvane Quellin";
  char *arguments[] = {name, nullptr};
  return controller_startup(1, arguments);
}
