// What a reader makes of a file: the picture, a refusal, or the end of the tile. Readers never
// end the process themselves; read_texture's table applies the outcome (applyReadOutcome), on
// the tile that read the file and, through its report, on the other tiles of its machine.
#pragma once

#include <string>

struct Texture;

enum class ReadEnd {
  none,    // the picture, or a refusal (no picture): the tile goes on
  orderly, // the fatal log line, then the orderly way out (end)
  at_once, // out at once (endAtOnce): the library that failed leaves nothing to end in order
};

struct ReadOutcome {
  Texture *texture = nullptr; // the picture, owned by the caller; none for a refusal or an end
  ReadEnd end = ReadEnd::none;
  int status = 0;      // the tile's exit status when it ends
  std::string message; // the fatal log line of an orderly end, as the tile writes it
};

ReadOutcome readPicture(Texture *texture); // read (none: refused)
ReadOutcome readRefused();
// An orderly end with status -1 and the formatted log line (cut to a log line's length).
ReadOutcome readFatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
ReadOutcome readEndsAtOnce(int status);

// How a tile ends on an outcome: the table's row for it.
struct ReadEnding {
  bool ends;            // false: the tile goes on with the picture or without
  bool at_once;         // endAtOnce rather than end
  int status;           // the exit status
  const char *log_line; // written on standard error first (logFatal's way); none: nothing
};
ReadEnding readEnding(const ReadOutcome &outcome);

// Applies the outcome: gives the picture (none: refused), or ends the tile as readEnding says.
Texture *applyReadOutcome(const ReadOutcome &outcome);

// Picks the reader from the path (lower-cased in place, as the caller sees afterwards), reads
// the file under the path as it was given and gives the outcome without applying it.
ReadOutcome readFile(char *path);
