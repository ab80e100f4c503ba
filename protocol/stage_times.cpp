#include "stage_times.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {
// The file the marks go to; -1: none (the variable is not set, or the file cannot be made).
int openStageFile() {
  const char *folder = std::getenv("WALL_STAGE_TIMES");
  if (!folder || !*folder)
    return -1;
  char path[4096];
  if (std::snprintf(path, sizeof path, "%s/stages.%ld", folder, static_cast<long>(getpid())) >=
      static_cast<int>(sizeof path))
    return -1;
  return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}
} // namespace

void stageMark(const char *stage, long value) {
  static const int file = openStageFile();
  if (file < 0)
    return;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[160];
  int length = std::snprintf(line, sizeof line, "%ld.%09ld %s %ld\n", static_cast<long>(now.tv_sec),
                             now.tv_nsec, stage, value);
  if (length > 0 && length < static_cast<int>(sizeof line)) {
    ssize_t written = write(file, line, static_cast<size_t>(length)); // one line, one append
    (void)written;
  }
}
