// libFuzzer entry for one image reader (FUZZ_READER, files named *FUZZ_EXTENSION).
//
// The readers take a path, so each input is written to a file in /dev/shm first. A reader gives
// how the tile would end as its outcome, having released what it held, so one hostile file
// does not end the run: the outcome is dropped. Anything below a reader that still ended the
// process would throw past here (shutdown_throw) and show as a crash.
#include "../../log.h"
#include "../../settings.h"
#include "../texture.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {
std::string input_path;
constexpr unsigned long long FUZZ_TEXTURE_BYTES = 4ULL << 20; // 1 Mpixel: fast runs
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  rank = 1;
  log_file = std::fopen("/dev/null", "w"); // the log lines are formatted, then dropped
  setTextureBytesLimit(FUZZ_TEXTURE_BYTES);
  input_path = "/dev/shm/pavix-fuzz-" + std::to_string(getpid()) + FUZZ_EXTENSION;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *file = std::fopen(input_path.c_str(), "wb");
  if (!file)
    return 0;
  bool written = std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written)
    return 0;
  freeTexture(FUZZ_READER(input_path.c_str()).texture);
  unlink(input_path.c_str());
  return 0;
}
