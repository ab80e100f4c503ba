#!/usr/bin/env bash
# Rehearses a wall of several machines on this one: builds like run.sh, makes the machines of
# a host file (default: desk:1, wall-a:2, wall-b:2) with their own host names, sshd, image
# folders and screens, and starts the controller on the first one with the launcher settings
# an operator gives it. Everything the rehearsal made goes when the controller closes.
# Settings, logs and the session log stay in ./rehearsal (or $WALL_SESSION_DIR).
#   scripts/rehearse-wall.sh [HOSTFILE]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$0" "$@" # namespaces and sshd need root
fi
hosts=${1:+$(realpath "$1")}
bash scripts/install-deps.sh
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=Release -DWALL_TESTS=OFF -DWALL_BENCHMARKS=OFF >/dev/null
cmake --build build/run -j"$(nproc)"
bin=$root/build/run/bin

session=${WALL_SESSION_DIR:-$root/rehearsal}
machines=$session/machines # the rehearsal's machines; their picture folder is machines/images
mkdir -p "$session"
cp "$bin/project2.glade" "$session/"
if [ ! -f "$session/conf" ]; then
  cat > "$session/conf" <<CONF
MPI:$(command -v mpiexec)
CMD:$bin/pavix
GRI:2 2
FLS:0
IMG:$machines/images/wall-sample.png
ZOM: 25
PAN: 20
CONF
fi

cd "$session"
python3 "$root/scripts/rehearse_wall.py" ${hosts:+--hosts "$hosts"} --images "$bin/samples" \
  --root "$machines" -- "$bin/quellin"
