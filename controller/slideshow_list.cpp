/*
 * Turns a folder or a list file into the show's absolute paths, and steps through, reorders,
 * writes and reads them as a SlideshowState. A folder gives its regular files with a picture's
 * extension, sorted; a list gives each line that is not blank or a comment, taken from the list's
 * folder when relative. slideshow_step chooses between the next index, a wrap and the end by
 * `loop`. slideshow_state_text writes one `KEY: value` line per field and one FILE line per
 * picture; slideshow_state_parse reads that text back and rejects all of it at the first line it
 * cannot use.
 */
#include "slideshow_list.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

// The text from the last dot is lowercased first, so "a.JPG" matches ".jpg"; a name without a dot
// is no picture.
static bool has_picture_extension(const std::string &name) {
  static const char *const extensions[] = {".ppm", ".pgm",  ".pnm", ".bmp", ".png",
                                           ".jpg", ".jpeg", ".gif", ".tif", ".tiff"};
  size_t dot = name.rfind('.');
  if (dot == std::string::npos)
    return false;
  std::string extension = name.substr(dot);
  for (char &c : extension)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char *known : extensions)
    if (extension == known)
      return true;
  return false;
}

// "/a/b.txt" gives "/a", "/b.txt" gives "/" and "b.txt" gives ".".
static std::string folder_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A folder given with a trailing slash, or "/", gets no doubled slash.
static std::string joined(const std::string &folder, const std::string &name) {
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool slideshow_list(const std::string &source, std::vector<std::string> &files,
                    std::string &reason) {
  files.clear();
  struct stat info {};
  // Whatever stat finds that is not a folder is read as a list file below.
  if (source.empty() || stat(source.c_str(), &info) != 0) {
    reason = "cannot find " + source + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    DIR *folder = opendir(source.c_str());
    if (folder == nullptr) {
      reason = "cannot read the folder " + source + ": " + std::strerror(errno);
      return false;
    }
    while (dirent *entry = readdir(folder)) {
      std::string name = entry->d_name;
      // Hidden entries (with "." and "..") are left out, and so are names with a newline, which
      // could not stand on a single FILE line of the state file.
      if (name[0] == '.' || name.find('\n') != std::string::npos || !has_picture_extension(name))
        continue;
      std::string path = joined(source, name);
      struct stat file {};
      if (stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode))
        files.push_back(path);
      // The check follows the push, so at most SLIDESHOW_MAX_FILES paths are kept.
      if (files.size() >= SLIDESHOW_MAX_FILES)
        break;
    }
    closedir(folder);
    // readdir gives no set order; sorting the full paths by bytes gives the by-name order.
    std::sort(files.begin(), files.end());
  } else {
    std::ifstream list(source);
    if (!list) {
      reason = "cannot read the list " + source + ": " + std::strerror(errno);
      return false;
    }
    std::string line;
    const std::string base = folder_of(source);
    while (std::getline(list, line) && files.size() < SLIDESHOW_MAX_FILES) {
      // A list with CRLF line endings reads the same as one with LF.
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line[start] == '#')
        continue;
      line.erase(0, start);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
      // A NUL inside a line would cut the path short wherever it is passed as a C string, so the
      // line is dropped.
      if (line.find('\0') != std::string::npos)
        continue;
      // In "/pics/list.txt", the line "a/b.png" becomes "/pics/a/b.png".
      files.push_back(line[0] == '/' ? line : joined(base, line));
    }
  }
  if (files.empty()) {
    reason = "no pictures in " + source;
    return false;
  }
  return true;
}

void slideshow_shuffle(std::vector<std::string> &files, std::mt19937 &random,
                       const std::string &avoid_first) {
  std::shuffle(files.begin(), files.end(), random);
  // When the avoided file still comes first, it changes places with one at a random index from 1
  // to size-1; a single file stays where it is.
  if (files.size() > 1 && files[0] == avoid_first)
    std::swap(files[0], files[1 + random() % (files.size() - 1)]);
}

int slideshow_step(const SlideshowState &state, int direction, bool &wrapped) {
  wrapped = false;
  int count = static_cast<int>(state.files.size());
  if (count == 0)
    return -1;
  // With 5 files at position 4, +1 gives 5: a looping show wraps to 0, and one that does not loop
  // ends with -1. From 0, -1 wraps to 4.
  int next = state.position + direction;
  if (next >= 0 && next < count)
    return next;
  if (!state.loop)
    return -1;
  wrapped = true;
  return next < 0 ? count - 1 : 0;
}

std::string slideshow_state_text(const SlideshowState &state) {
  std::ostringstream out;
  out << "# The slideshow: its pictures in the order they are shown, and where it stands\n";
  out << "SOURCE: " << state.source << "\n";
  char every[32];
  // %g writes 30 as "30" and 0.5 as "0.5", text that strtod in the parse reads back exactly.
  std::snprintf(every, sizeof every, "%g", state.every);
  out << "EVERY: " << every << "\n";
  out << "SHUFFLE: " << (state.shuffle ? 1 : 0) << "\n";
  out << "LOOP: " << (state.loop ? 1 : 0) << "\n";
  out << "RUNNING: " << (state.running ? 1 : 0) << "\n";
  out << "POSITION: " << state.position << "\n";
  for (const std::string &file : state.files)
    out << "FILE: " << file << "\n";
  return out.str();
}

static bool flag(const std::string &value, bool &out) {
  if (value != "0" && value != "1")
    return false;
  out = value == "1";
  return true;
}

bool slideshow_state_parse(const std::string &text, SlideshowState &state, std::string &reason) {
  SlideshowState read;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#')
      continue;
    // A line without ": " is taken whole as its key, so "LOOP" alone has an empty value and is
    // rejected.
    size_t colon = line.find(": ");
    std::string key = colon == std::string::npos ? line : line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 2);
    bool ok = true;
    if (key == "SOURCE") {
      read.source = value;
    } else if (key == "EVERY") {
      char *end = nullptr;
      read.every = std::strtod(value.c_str(), &end);
      // The same range as SHOW_EVERY_MIN and SHOW_EVERY_MAX; `*end == '\0'` rejects any text after
      // the number.
      ok = !value.empty() && *end == '\0' && std::isfinite(read.every) && read.every >= 0.5 &&
           read.every <= 86400;
    } else if (key == "SHUFFLE") {
      ok = flag(value, read.shuffle);
    } else if (key == "LOOP") {
      ok = flag(value, read.loop);
    } else if (key == "RUNNING") {
      ok = flag(value, read.running);
    } else if (key == "POSITION") {
      char *end = nullptr;
      long position = std::strtol(value.c_str(), &end, 10);
      // The upper bound keeps the long within int before the cast.
      ok = !value.empty() && *end == '\0' && position >= 0 && position < 1000000000;
      read.position = static_cast<int>(position);
    } else if (key == "FILE") {
      ok = !value.empty() && read.files.size() < SLIDESHOW_MAX_FILES;
      if (ok)
        read.files.push_back(value);
    } else {
      ok = false;
    }
    if (!ok) {
      reason = "line " + std::to_string(number) + " makes no sense: " + line.substr(0, 80);
      return false;
    }
  }
  if (read.files.empty()) {
    reason = "it names no pictures";
    return false;
  }
  // A position past the list, as after FILE lines were taken out, starts again at the first
  // picture.
  if (read.position >= static_cast<int>(read.files.size()))
    read.position = 0;
  state = read;
  return true;
}
