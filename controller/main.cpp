// quellin: the controller of the image wall. `quellin --headless` runs it without a window.
#include "startup.h"

#include <cstring>

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--headless") == 0)
      return controller_headless();
  // Any other argument is ignored, as the window's start-up always did.
  char name[] = "Orvane Quellin";
  char *arguments[] = {name, nullptr};
  return controller_startup(1, arguments);
}
