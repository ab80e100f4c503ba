#!/usr/bin/env bash
# Installs what is needed, builds, and starts the controller for a 2 x 2 wall of windows on
# this machine. Settings, logs and the session log stay in ./session (or $WALL_SESSION_DIR).
# With no display it starts a virtual X server and says how to look at it. The controller's web
# page listens on loopback (a free port, or WALL_WEB=[ADDR:]PORT) and its address is printed.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
bash scripts/install-deps.sh
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=Release -DWALL_TESTS=OFF -DWALL_BENCHMARKS=OFF >/dev/null
cmake --build build/run -j"$(nproc)"
bin=$root/build/run/bin

session=${WALL_SESSION_DIR:-$root/session}
mkdir -p "$session"
cp "$bin/project2.glade" "$session/"
if [ ! -f "$session/conf" ]; then
  launcher=$(command -v mpiexec)
  cat > "$session/conf" <<CONF
# Configuration file: max line length is 512 characters unless specified
# Location of the MPIRun utility
MPI:$launcher
# Location of the quellin program
CMD:$bin/pavix
# Grid size (width x height) max of 5x5
GRI:2 2
# Full Screen (1 = Full Screen, 0 = No Full Screen)
FLS:0
# Image file 
IMG:$bin/samples/wall-sample.png
# Zoom Factor 
ZOM: 25
# Pan Factor 
PAN: 20
CONF
fi

xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  read -r -t 30 -u "$fd" number
  export DISPLAY=":$number"
  trap 'kill "$xvfb_pid" 2>/dev/null' EXIT
  echo "No display here: the wall runs on a virtual X server, DISPLAY=$DISPLAY."
  echo "To look at it from another shell:  DISPLAY=$DISPLAY import -window root wall.png"
fi
echo "Controller starting in $session (press start, then load)."
echo "Open the web page at the address (with its token) printed after 'Web:'."
cd "$session"
"$bin/quellin" --web "${WALL_WEB:-127.0.0.1:0}" &
quellin=$!
trap 'kill "$quellin" 2>/dev/null; exit 130' INT TERM HUP
wait "$quellin"
