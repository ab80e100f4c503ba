// A slideshow's pictures and where it stands, as values: listing a folder or a list file,
// the order of a shuffled show, the step to the next picture, and the state file that keeps
// the show across restarts of the controller.
#pragma once

#include <random>
#include <string>
#include <vector>

inline constexpr const char *SLIDESHOW_FILE = "slideshow.state"; // beside conf
inline constexpr size_t SLIDESHOW_MAX_FILES = 100000;

struct SlideshowState {
  std::string source;             // the folder or list file, as given
  std::vector<std::string> files; // absolute paths, in the order they are shown
  int position = 0;               // the picture on show (or to show first)
  bool running = false;
  double every = 30;
  bool shuffle = false;
  bool loop = true;
};

// The pictures of a folder (regular files with a picture's extension, hidden ones left out,
// sorted by name) or of a list file (one path a line, relative ones from the list's folder;
// blank lines and lines starting with # left out). False with a reason when it cannot be read
// or names nothing.
bool slideshow_list(const std::string &source, std::vector<std::string> &files,
                    std::string &reason);

// Puts the files in a random order; with `avoid_first`, a file other than that one comes first
// (where there is one), so that a loop never shows the same picture twice in a row.
void slideshow_shuffle(std::vector<std::string> &files, std::mt19937 &random,
                       const std::string &avoid_first = "");

// Where a step in direction +1 or -1 leads from `position`: the new position, or -1 at the
// end (or start) of a show that does not loop. `wrapped` tells that a loop went round.
int slideshow_step(const SlideshowState &state, int direction, bool &wrapped);

// The state file's text and its reading. A reading that fails leaves `state` as it was.
std::string slideshow_state_text(const SlideshowState &state);
bool slideshow_state_parse(const std::string &text, SlideshowState &state, std::string &reason);
