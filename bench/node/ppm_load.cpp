// Loading a raw PPM in a tile: decode and prepare time against netpbm's ppmtoppm on the same
// file, and the peak resident memory of the load against the image's RGBA size.
#include "image_buffer.h"
#include "log.h"
#include "readers/texture.h"
#include "settings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
// Seconds on the steady clock; only the difference between two calls means anything.
double seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A memory figure of this process from /proc/self/status: "VmRSS:" now, "VmHWM:" at its peak.
long statusKiB(const std::string &field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0)
      return std::stol(line.substr(field.size()));
  // A field that is missing, or a file that cannot be opened, gives 0.
  return 0;
}

// Writes a binary P6 file of size x size pixels and reuses one row buffer; each byte keeps its low
// 8 bits, so x = 300 gives red 44.
void writePpm(const std::string &path, int size) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << size << " " << size << "\n255\n";
  std::vector<unsigned char> row(static_cast<size_t>(size) * 3);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      row[x * 3] = static_cast<unsigned char>(x);
      row[x * 3 + 1] = static_cast<unsigned char>(y);
      row[x * 3 + 2] = static_cast<unsigned char>(x ^ y);
    }
    out.write(reinterpret_cast<const char *>(row.data()), static_cast<long>(row.size()));
  }
}

// Time of `ppmtoppm < path > /dev/null`, best of runs; negative when it is not installed.
double referenceSeconds(const std::string &path, int runs) {
  // Stays -1 until a run succeeds; any failing run, including an exec that fails with 127 in the
  // child, returns -1 at once.
  double best = -1;
  for (int i = 0; i < runs; ++i) {
    double start = seconds();
    pid_t pid = fork();
    if (pid == 0) {
      // The child reads the file on stdin and discards its output, so the timed span is fork,
      // exec, decode and write.
      std::freopen(path.c_str(), "rb", stdin);
      std::freopen("/dev/null", "wb", stdout);
      execlp("ppmtoppm", "ppmtoppm", static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return -1;
    double took = seconds() - start;
    if (best < 0 || took < best)
      best = took;
  }
  return best;
}
} // namespace

int main(int argc, char **argv) {
  // SIZE comes from the first argument and is 4096 when absent; the pid in the file name keeps
  // concurrent runs apart.
  int size = argc > 1 ? std::atoi(argv[1]) : 4096;
  int runs = 5;
  std::string path = "/tmp/wall-bench-" + std::to_string(getpid()) + ".ppm";
  writePpm(path, size);
  // Sets the rank and log_file globals before any reader call and sends log output to /dev/null.
  rank = 1;
  log_file = std::fopen("/dev/null", "w");

  // Resident size before any load, subtracted from the peak so that the figure is the load's own.
  long baseline = statusKiB("VmRSS:");
  double best = -1;
  long peak = 0;
  for (int i = 0; i < runs; ++i) {
    // read_texture gets a writable, NUL-terminated copy of the path.
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    double start = seconds();
    // The timed span covers decoding and prepareImage together.
    prepareImage(read_texture(name.data()));
    double took = seconds() - start;
    if (best < 0 || took < best)
      best = took;
    // VmHWM never falls, so only the first load's peak is sampled; later loads could only repeat
    // or raise it.
    if (i == 0)
      peak = statusKiB("VmHWM:");
  }
  double reference = referenceSeconds(path, runs);
  std::remove(path.c_str());

  // For 4096 this is 4096 × 4096 × 4 / 1048576 = 64 MiB.
  double rgba_mib = static_cast<double>(size) * size * 4 / 1048576.0;
  double peak_mib = static_cast<double>(peak - baseline) / 1024.0;
  std::printf("ppm load %dx%d: %.1f ms (best of %d)\n", size, size, best * 1000, runs);
  if (reference > 0)
    std::printf("ppmtoppm same file: %.1f ms; ratio %.2f (target <= 1.00)\n", reference * 1000,
                best / reference);
  else
    std::printf("ppmtoppm not found: no reference time\n");
  std::printf("peak memory of the first load over baseline: %.1f MiB = %.2f x the %.0f MiB of "
              "RGBA (target <= 1.30)\n",
              peak_mib, peak_mib / rgba_mib, rgba_mib);
  return 0;
}
