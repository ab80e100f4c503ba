#include "../log.h"
#include "texture.h"

#include <cstring>
#include <string>

Texture *read_texture(char *path) {
  // File names are case-sensitive here: the reader opens the path as given, and only the
  // choice of reader uses the lower-cased name (which the caller also gets back).
  std::string as_given(path);
  for (char *p = path; *p; ++p) {
    if (*p >= 'A' && *p <= 'Z')
      *p = static_cast<char>(*p - 'A' + 'a');
  }
  struct Choice {
    const char *ending;
    Texture *(*reader)(const char *);
  };
  static const Choice choices[] = {
      {".ppm", read_ppm}, {".bmp", read_bmp}, {".png", read_png},
      {".jpg", read_jpg}, {".gif", read_gif}, {".tif", read_tif},
  };
  for (const Choice &choice : choices) {
    if (std::strstr(path, choice.ending))
      return choice.reader(as_given.c_str());
  }
  logInfo("Only PPM, BMP, PNG, JPG, and GIF file formats are currently supported.\n");
  return nullptr;
}
