// quellin: the controller of the image wall.
#include "interface.h"

int main(int, char **) {
  char name[] = "Orvane Quellin";
  char *arguments[] = {name, nullptr};
  return controller_startup(1, arguments);
}
