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

# Package names that carry a version differ between releases: they are chosen by what this
# machine's package lists offer, so that each release gets its own.
LISTS_FRESH=0
refresh_lists() {
  if [ "$LISTS_FRESH" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get update -qq
    LISTS_FRESH=1
  fi
}
has_candidate() {
  local c
  c=$(apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2}')
  [ -n "$c" ] && [ "$c" != "(none)" ]
}
# Boost with Boost.URL (1.81 or later, whose headers and URL library come as libboostX.Y-dev
# and libboost-urlX.Y-dev): the release's default Boost (the one libboost-dev stands for)
# where it is recent enough, else the newest that is. The default comes first because the
# Windows build compiles Boost.URL from these headers (boost/url/src.hpp), which Boosts from
# 1.88 on no longer allow; a release's default before 1.81 (Debian 12's 1.74) lacks Boost.URL.
pick_boost() {
  local default v
  default=$(apt-cache depends libboost-dev 2>/dev/null |
            sed -n 's/^ *Depends: libboost\([0-9][0-9]*\.[0-9][0-9]*\)-dev$/\1/p' | head -n1)
  for v in $default $(apt-cache pkgnames libboost-url 2>/dev/null |
             sed -n 's/^libboost-url\([0-9][0-9]*\.[0-9][0-9]*\)-dev$/\1/p' | sort -rV); do
    if [ "$(printf '%s\n' "$v" 1.81 | sort -V | head -n1)" != 1.81 ]; then continue; fi
    if has_candidate "libboost$v-dev" && has_candidate "libboost-url$v-dev"; then
      echo "$v"
      return
    fi
  done
}
BOOST_V=$(pick_boost)
if [ -z "$BOOST_V" ]; then
  refresh_lists
  BOOST_V=$(pick_boost)
fi
if [ -z "$BOOST_V" ]; then
  echo "no Boost 1.81 or later with Boost.URL (libboost-urlX.Y-dev) in the package lists" >&2
  exit 1
fi
BOOST_PKGS=("libboost$BOOST_V-dev" "libboost-url$BOOST_V-dev")

# Building and running the service: compiler and build tools, the libraries it links, the
# system Python it embeds with the extractor's fallback copy, and the CA bundle that its
# HTTPS requests use by default.
PKGS=(
  build-essential cmake ninja-build pkg-config
  "${BOOST_PKGS[@]}"
  libcurl4-openssl-dev nlohmann-json3-dev
  pybind11-dev libpython3-dev python3
  libzip-dev zipcmp zipmerge ziptool libssl-dev
  yt-dlp ca-certificates
)
if [ "$TEST" -eq 1 ]; then
  # libFuzzer and the sanitizer runtimes of the clang that `clang` is (or will be): the
  # installed one, else the candidate.
  CLANG_V=$(dpkg-query -W -f='${Status} ${Version}' clang 2>/dev/null |
            awk '/install ok installed/ {print $4}' || true)
  [ -n "$CLANG_V" ] || CLANG_V=$(apt-cache policy clang 2>/dev/null | awk '/Candidate:/ {print $2}')
  if [ -z "$CLANG_V" ] || [ "$CLANG_V" = "(none)" ]; then
    refresh_lists
    CLANG_V=$(apt-cache policy clang | awk '/Candidate:/ {print $2}')
  fi
  CLANG_MAJOR=$(printf '%s' "$CLANG_V" | sed 's/^[0-9]*://; s/[^0-9].*//')
  PKGS+=(
    # unit tests, black-box tests and their fixtures (test CA, media, a real browser)
    googletest libgtest-dev libgmock-dev python3-pytest openssl ffmpeg chromium
    # the fuzzing build, and the format check
    clang "libclang-rt-$CLANG_MAJOR-dev" clang-format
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
    "${BOOST_PKGS[@]}" nlohmann-json3-dev pybind11-dev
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
  refresh_lists
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
