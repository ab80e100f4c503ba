#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# fuzzes the image readers for a bounded time and runs every test.
# Extra arguments go to ctest and skip the fuzzing (for example: ./test.sh -R node).
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
cmake -S . -B build/test -DWALL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j"$(nproc)"

# Fuzzing of the image readers: a clang build of the fuzz targets only, each run for a
# bounded time (WALL_FUZZ_SECONDS a target, 0 to skip) on the readers' test files as seeds.
# Any finding fails; its input is left in build/fuzz/fuzz-work.
default_fuzz=45
[ $# -gt 0 ] && default_fuzz=0
fuzz_seconds=${WALL_FUZZ_SECONDS:-$default_fuzz}
if [ "$fuzz_seconds" -gt 0 ]; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -DWALL_FUZZ=ON -DWALL_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/fuzz -j"$(nproc)" --target fuzzers
  node/readers/fuzz/run-fuzzers.sh build/fuzz/bin tests/data build/fuzz/fuzz-work \
    -max_total_time="$fuzz_seconds"
fi

cd build/test
ctest --output-on-failure "$@"
