// Decoding a 4096x4096 picture with each reader against the standard command-line decoder of
// the same format on the same file (output discarded), and the peak memory of the decode
// against the picture's RGBA size.
//
//   bench_reader_decode [SIZE]
//
// Every decode runs in a child process of its own, so each peak is the decode's alone.
#include "log.h"
#include "readers/texture.h"
#include "settings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Runs per format; each run decodes once and times the reference tool once.
constexpr int RUNS = 3;

double seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

long statusKiB(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0)
      return std::stol(line.substr(std::string(field).size()));
  return 0;
}

// Filled in the child and sent to the parent as raw bytes through a pipe, so it stays plain data.
struct Decode {
  double seconds;
  long peak_over_baseline_kib;
};

// One decode through read_texture in a child; false when it failed.
bool decodeOnce(const std::string &path, Decode &result) {
  int fds[2];
  if (pipe(fds) != 0)
    return false;
  // Flushes stdio before the fork so that buffered output is not written twice, once by each
  // process.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Sets rank and log_file in the child only, before read_texture runs.
    rank = 1;
    log_file = std::fopen("/dev/null", "w");
    std::ofstream("/proc/self/clear_refs") << "5"; // restart the peak from here
    long baseline = statusKiB("VmRSS:");
    std::string name = path;
    double start = seconds();
    Texture *texture = read_texture(name.data());
    // Both figures are taken before the failure check; a null texture exits 1 without writing, so
    // the parent's read sees end of file.
    Decode d{seconds() - start, statusKiB("VmHWM:") - baseline};
    if (!texture)
      _exit(1);
    freeTexture(texture);
    // Exits 0 only when the whole record went through the pipe.
    _exit(write(fds[1], &d, sizeof d) == sizeof d ? 0 : 1);
  }
  close(fds[1]);
  // Blocks until the child writes its record or exits and closes its end.
  bool ok = read(fds[0], &result, sizeof result) == sizeof result;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Time of `tool path > /dev/null`; negative when the tool failed or is missing.
double referenceOnce(const char *tool, const std::string &path) {
  // The timed span includes fork, exec and the tool's start-up.
  std::fflush(nullptr);
  double start = seconds();
  pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "wb", stdout) || !std::freopen("/dev/null", "wb", stderr))
      _exit(127);
    execlp(tool, tool, path.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return seconds() - start;
}
} // namespace

int main(int argc, char **argv) {
  int size = argc > 1 ? std::atoi(argv[1]) : 4096;
  // mkdtemp replaces the six X's in place, so folder holds the real path afterwards.
  char folder[] = "/tmp/wall-bench-readers-XXXXXX";
  if (!mkdtemp(folder))
    return 1;
  // BENCH_SOURCE_DIR comes from the build; the script must write into folder the four files listed
  // below.
  std::string make = std::string("/usr/bin/python3 ") + BENCH_SOURCE_DIR + "/make_inputs.py " +
                     folder + " " + std::to_string(size);
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "cannot write the pictures (python3 with Pillow)\n");
    return 1;
  }

  struct Format {
    const char *file;
    const char *tool;
    double target;
  };
  // target is the limit for the reader's time over the tool's; it is only printed and never
  // checked.
  const Format formats[] = {{"bench.png", "pngtopnm", 1.2},
                            {"bench.jpg", "djpeg", 1.2},
                            {"bench.gif", "giftopnm", 1.0},
                            {"bench.bmp", "bmptopnm", 1.0}};
  const double rgba_mib = static_cast<double>(size) * size * 4 / 1048576.0;
  std::printf("reader decode of %dx%d (best of %d; RGBA %.0f MiB)\n", size, size, RUNS, rgba_mib);
  int status = 0;
  for (const Format &format : formats) {
    std::string path = std::string(folder) + "/" + format.file;
    double best = -1, reference = -1;
    long peak = 0;
    for (int i = 0; i < RUNS; ++i) {
      Decode d{};
      if (!decodeOnce(path, d)) {
        std::printf("%s: the reader failed\n", format.file);
        status = 1;
        // A failed first run leaves best at -1 and skips the format; a later failure keeps the
        // results of the runs before it.
        break;
      }
      if (best < 0 || d.seconds < best)
        best = d.seconds;
      // The peak is the largest over the runs and the time is the smallest.
      peak = std::max(peak, d.peak_over_baseline_kib);
      double r = referenceOnce(format.tool, path);
      // A failing tool returns -1 and is left out; if every run fails, the line says the tool is
      // not available.
      if (r > 0 && (reference < 0 || r < reference))
        reference = r;
    }
    if (best < 0)
      continue;
    // Example: 4096 gives 64 MiB of RGBA, so a peak of 81920 KiB is 80 MiB, ratio 1.25.
    double peak_ratio = static_cast<double>(peak) / 1024.0 / rgba_mib;
    if (reference > 0)
      std::printf("%-9s %7.1f ms, %-8s %7.1f ms: ratio %.2f (target <= %.2f); peak memory "
                  "%.2f x RGBA (target <= 1.30)\n",
                  format.file, best * 1000, format.tool, reference * 1000, best / reference,
                  format.target, peak_ratio);
    else
      std::printf("%-9s %7.1f ms, %s not available; peak memory %.2f x RGBA\n", format.file,
                  best * 1000, format.tool, peak_ratio);
  }
  std::system((std::string("rm -rf ") + folder).c_str());
  // Nonzero only when some reader failed; slow ratios do not change it.
  return status;
}
