#include "../log.h"
#include "../shutdown.h"
#include "texture.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

ReadOutcome readPicture(Texture *texture) {
  ReadOutcome outcome;
  outcome.texture = texture;
  return outcome;
}

ReadOutcome readRefused() { return ReadOutcome{}; }

ReadOutcome readFatal(const char *format, ...) {
  char message[1024]; // as long as a log line
  va_list args;
  va_start(args, format);
  if (std::vsnprintf(message, sizeof message, format, args) < 0)
    message[0] = '\0';
  va_end(args);
  ReadOutcome outcome;
  outcome.end = ReadEnd::orderly;
  outcome.status = -1;
  outcome.message = message;
  return outcome;
}

ReadOutcome readEndsAtOnce(int status) {
  ReadOutcome outcome;
  outcome.end = ReadEnd::at_once;
  outcome.status = status;
  return outcome;
}

ReadEnding readEnding(const ReadOutcome &outcome) {
  // What each kind of outcome does to the tile. The exit status is the reader's (-1 for a
  // fatal condition, 1 for the GIF library's failures).
  struct Row {
    ReadEnd end;
    bool ends;
    bool at_once;
    bool logs; // the outcome's fatal line goes to standard error first
  };
  static const Row table[] = {
      {ReadEnd::none, false, false, false},
      {ReadEnd::orderly, true, false, true},
      {ReadEnd::at_once, true, true, false},
  };
  for (const Row &row : table) {
    if (row.end == outcome.end) {
      const char *line = row.logs && !outcome.message.empty() ? outcome.message.c_str() : nullptr;
      return ReadEnding{row.ends, row.at_once, row.ends ? outcome.status : 0, line};
    }
  }
  return ReadEnding{false, false, 0, nullptr};
}

Texture *applyReadOutcome(const ReadOutcome &outcome) {
  ReadEnding ending = readEnding(outcome);
  if (!ending.ends)
    return outcome.texture;
  if (ending.log_line)
    logFatalLine(ending.log_line);
  if (ending.at_once)
    endAtOnce(ending.status);
  end(ending.status);
}

ReadOutcome readFile(char *path) {
  // File names are case-sensitive here: the reader opens the path as given, and only the
  // choice of reader uses the lower-cased name (which the caller also gets back).
  std::string as_given(path);
  for (char *p = path; *p; ++p) {
    if (*p >= 'A' && *p <= 'Z')
      *p = static_cast<char>(*p - 'A' + 'a');
  }
  struct Choice {
    const char *ending;
    ReadOutcome (*reader)(const char *);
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
  return readRefused();
}

Texture *read_texture(char *path) { return applyReadOutcome(readFile(path)); }
