#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and cross-build.
set -euo pipefail
packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libjpeg62-turbo-dev libstb-dev
  libfreetype-dev libfontconfig-dev libglu1-mesa-dev fonts-dejavu-core fonts-dejavu-extra
  nlohmann-json3-dev libtinygltf-dev libdraco-dev libmeshoptimizer-dev
  clang libclang-rt-14-dev
  frei0r-plugins-dev ffmpeg melt
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-bad
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
  help2man man-db zsh
  slurm-wlm munge
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
