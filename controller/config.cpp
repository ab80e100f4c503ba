/*
 * Reads and writes the operator's "conf" file, whose lines start with a three-letter key and a
 * colon (MPI, CMD, GRI, FLS, IMG, ZOM, PAN). load_config writes the default text first when the
 * file does not open, then sorts each line by its first letter and applies only the values that
 * pass its checks. save_config writes the same layout from Settings, and both writes go through
 * replace_file.
 */
#include "config.h"

#include "commands.h"
#include "data_folder.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <glib.h>
#include <string>
#include <unistd.h>

// The reader takes at most this many characters, newline included, per piece of a line.
static constexpr int LINE_BUFFER = 512;

// The format attribute lets the compiler check each appendf call's arguments against its format.
static void appendf(std::string &out, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
static void appendf(std::string &out, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = g_strdup_vprintf(format, args);
  va_end(args);
  out += text;
  g_free(text);
}

// The launcher as an absolute path: the first mpiexec on the PATH.
static std::string launcher_on_path() {
  // Only absolute entries are tried, so "bin:/opt/x/bin" skips "bin". The loop condition start <=
  // size also visits a trailing empty entry, and the loop ends once start passes the end.
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/mpiexec";
      if (access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return "/usr/bin/mpiexec";
}

std::string default_config_text() {
  std::string folder = program_folder();
  std::string text;
  text += "# Configuration file: max line length is 512 characters unless specified\n";
  text += "# Location of the MPIRun utility\n";
  text += "MPI:" + launcher_on_path() + "\n";
  text += "# Location of the quellin program\n";
  text += "CMD:" + folder + "/pavix\n";
  text += "# Grid size (width x height) max of 16x9\n";
  // FLS:0 is read by load_config as one_screen 1.
  text += "GRI:1 1\n";
  text += "# Full Screen (1 = Full Screen, 0 = No Full Screen)\n";
  text += "FLS:0\n";
  text += "# Image file \n";
  text += "IMG:" + data_folder() + "/samples/wall-sample.png\n";
  text += "# Zoom Factor \n";
  text += "ZOM: 5\n";
  text += "# Pan Factor \n";
  text += "PAN: 5\n";
  return text;
}

// Writes text as the new contents of path: into a fresh file beside it, then renamed over
// it, so that a failed or interrupted write never leaves path truncated. Returns 1 / 0.
static int replace_file(const char *path, const std::string &text) {
  std::string temporary = std::string(path) + ".new";
  FILE *file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr)
    return 0;
  // Each later step runs even after an earlier one failed, so the file is always closed, and ok
  // records any failure. fflush and fsync put the data on disk before rename makes it visible
  // under path.
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  ok = std::fflush(file) == 0 && ok;
  ok = fsync(fileno(file)) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  if (ok && std::rename(temporary.c_str(), path) == 0)
    return 1;
  std::remove(temporary.c_str());
  return 0;
}

// A value of zero or one character keeps the path that settings already held.
static void set_path(std::string &path, const std::string &text) {
  if (text.size() > 1)
    path = text;
}

void load_config(Settings &settings) {
  // Kept for the whole load: when conf can neither be written nor read back, the defaults
  // are read from memory so that the window still starts with them.
  std::string defaults;
  FILE *file = std::fopen(CONFIG_FILE, "r");
  if (file == nullptr) {
    defaults = default_config_text();
    replace_file(CONFIG_FILE, defaults);
    file = std::fopen(CONFIG_FILE, "r");
    if (file == nullptr)
      file = fmemopen(defaults.data(), defaults.size(), "r");
    if (file == nullptr)
      return;
  }

  std::string launcher, node, image;
  long width = 1, height = 1, full_screen = 1;
  char line[LINE_BUFFER];
  // Lines longer than LINE_BUFFER come in pieces, and each piece is sorted by its own first
  // character.
  while (std::fgets(line, sizeof line, file) != nullptr) {
    size_t length = std::strlen(line);
    if (length == 0)
      continue;
    line[--length] = '\0'; // the newline, or the last character of a piece
    // The value begins after the key and its colon: "GRI:3 2" gives "3 2", so width 3 and height
    // 2.
    const char *value = length >= 4 ? line + 4 : "";
    // Only the first letter is compared, so any line starting with 'M' sets the launcher. Comment
    // lines start with '#' and fall to the default case.
    switch (line[0]) {
    case 'M':
      launcher = value;
      break;
    case 'C':
      node = value;
      break;
    case 'I':
      image = value;
      break;
    case 'G':
      // When sscanf matches nothing, the width and height keep their values from an earlier GRI
      // line, or 1.
      std::sscanf(value, "%ld %ld", &width, &height);
      break;
    case 'F':
      std::sscanf(value, "%ld", &full_screen);
      break;
    case 'Z':
      settings.zoom_step = clamp_step(numberValue(value));
      break;
    case 'P':
      settings.pan_step = clamp_step(numberValue(value));
      break;
    default:
      break;
    }
  }
  std::fclose(file);

  set_path(settings.launcher, launcher);
  set_path(settings.node, node);
  set_path(settings.image, image);
  // An out-of-range grid size leaves the setting as it was rather than clamping it.
  if (width >= GRID_MIN && width <= GRID_MAX)
    settings.grid_width = static_cast<int>(width);
  if (height >= GRID_MIN && height <= GRID_MAX)
    settings.grid_height = static_cast<int>(height);
  // With no FLS line, full_screen stays 1, which gives one_screen 0.
  settings.one_screen = full_screen == 1 ? 0 : 1;
}

int save_config(const Settings &settings) {
  std::string text;
  // The time is in seconds since the epoch, as std::time gives it.
  appendf(text, "# Saved on %ld\n", static_cast<long>(std::time(nullptr)));
  text += "# Configuration file: max line length is 512 characters unless specified\n";
  text += "# Location of the MPIRun utility\n";
  appendf(text, "MPI:%s\n", settings.launcher.c_str());
  text += "# Location of the quellin program\n";
  appendf(text, "CMD:%s\n", settings.node.c_str());
  text += "# Grid size (width x height) max of 5x5\n";
  appendf(text, "GRI:%d %d\n", settings.grid_width, settings.grid_height);
  text += "# Full Screen (1 = Full Screen, 0 = No Full Screen)\n";
  // The inverse of load_config's mapping: one_screen 1 is written as FLS:0, and FLS:0 reads back
  // as one_screen 1.
  appendf(text, "FLS:%d\n", settings.one_screen == 1 ? 0 : 1);
  text += "# Image file \n";
  appendf(text, "IMG:%s\n", settings.image.c_str());
  text += "# Zoom Factor \n";
  appendf(text, "ZOM: %f\n", settings.zoom_step);
  text += "# Pan Factor \n";
  appendf(text, "PAN: %f\n", settings.pan_step);
  return replace_file(CONFIG_FILE, text);
}
