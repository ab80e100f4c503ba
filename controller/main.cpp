// quellin: the controller of the image wall. `quellin --headless` runs it without a window;
// `--web [ADDR:]PORT` serves the web control page, `--library DIR` names its picture library.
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
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--headless") == 0)
      return controller_headless();
  // Any other argument is ignored, as the window's start-up always did.
  char name[] = "Orvane Quellin";
  char *arguments[] = {name, nullptr};
  return controller_startup(1, arguments);
}
