#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the companion needs.
# Safe to run again: apt-get skips what is already there. Run as root or through sudo.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PKGS=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev nlohmann-json3-dev
  pybind11-dev libpython3-dev python3 python3-pytest
  libzip-dev zipcmp zipmerge ziptool libssl-dev openssl
  googletest libgtest-dev libgmock-dev
  yt-dlp ffmpeg
  g++-mingw-w64-x86-64
  clang libclang-rt-14-dev
  chromium nginx wrk hyperfine curl procps iproute2
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Node.js and npm for the browser tests (any Node.js from 18 on serves).
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
