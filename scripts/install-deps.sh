#!/usr/bin/env bash
# Installs the Debian packages needed to build, run and test the wall.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

PKGS=(
  build-essential cmake pkg-config git procps locales
  mpich libmpich-dev
  freeglut3-dev libgl1-mesa-dev libgl1-mesa-dri libglu1-mesa-dev
  libpng-dev libjpeg62-turbo-dev libgif-dev libtiff-dev libtiff-tools libvips-dev libvips-tools
  libgtk2.0-dev libglade2-dev
  xvfb x11-utils xauth xdotool libxdamage-dev libxcomposite-dev
  openssh-server openssh-client iproute2 util-linux
  imagemagick netpbm libjpeg-turbo-progs python3 python3-pil python3-xlib
  clang libclang-rt-14-dev libgtest-dev libbenchmark-dev
  systemd
  libsoup-3.0-dev libjson-glib-dev libgdk-pixbuf-2.0-dev libglib2.0-dev-bin
  chromium chromium-driver python3-selenium
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
