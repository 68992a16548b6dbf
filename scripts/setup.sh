#!/usr/bin/env bash
# Installs the Debian packages that the companion needs. Safe to run again: apt-get is asked
# only for what is missing. Run as root or through sudo.
#
#   bash scripts/setup.sh          what building and running the service need
#   bash scripts/setup.sh --test   that, and every tool that the tests, the package build,
#                                  the Windows build and the benchmarks call
#   bash scripts/setup.sh --windows what the Windows cross build and its wine tests need
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

TEST=0
WINDOWS=0
case "${1:-}" in
  "") ;;
  --test) TEST=1; WINDOWS=1 ;;
  --windows) WINDOWS=1 ;;
  *) echo "usage: bash scripts/setup.sh [--test|--windows]" >&2; exit 2 ;;
esac

# Building and running the service: compiler and build tools, the libraries it links, the
# system Python it embeds with the extractor's fallback copy, and the CA bundle that its
# HTTPS requests use by default.
PKGS=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev nlohmann-json3-dev
  pybind11-dev libpython3-dev python3
  libzip-dev zipcmp zipmerge ziptool libssl-dev
  yt-dlp ca-certificates
)
if [ "$TEST" -eq 1 ]; then
  PKGS+=(
    # unit tests, black-box tests and their fixtures (test CA, media, a real browser)
    googletest libgtest-dev libgmock-dev python3-pytest openssl ffmpeg chromium
    # the fuzzing build, and the format check
    clang libclang-rt-14-dev clang-format
    # the Debian package: cpack reads the program's type with `file` and its library
    # dependencies with dpkg-shlibdeps
    file dpkg-dev
    # load tests and benchmarks
    nginx wrk hyperfine curl procps iproute2
  )
fi

if [ "$WINDOWS" -eq 1 ]; then
  PKGS+=(
    # the Windows cross build (scripts/build-windows.sh): mingw-w64, Debian's mingw zlib,
    # the tools that fetch and unpack Debian source packages, the header-only libraries and
    # GoogleTest's sources, and wine to run the Windows tests
    build-essential cmake ninja-build g++-mingw-w64-x86-64 libz-mingw-w64-dev dpkg-dev
    libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev pybind11-dev
    googletest wine64
  )
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm drive the browser tests (any Node.js from 18 on serves).
if [ "$TEST" -eq 1 ] && ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
