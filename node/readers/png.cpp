// Placeholder until this format's reader exists: the file is refused by name.
#include "../log.h"
#include "texture.h"

Texture *read_png(const char *path) {
  logInfo("read_png: cannot read \"%s\": this format is not supported yet\n", path);
  return nullptr;
}
