#!/usr/bin/env bash
# Installs what is needed, builds, and starts the wall.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=Release -DWALL_TESTS=OFF -DWALL_BENCHMARKS=OFF >/dev/null
cmake --build build/run -j"$(nproc)"
exec python3 tests/support/testctl.py demo build/run/bin/pavix 2 2 "$@"
