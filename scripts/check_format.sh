#!/usr/bin/env bash
# Fails when a C or C++ file of the project (src, tests, fuzz, bench) strays from the
# checked-in .clang-format; prints where. `clang-format -i FILE` mends a file. The files are
# laid out so that Debian 12's clang-format (14) and Debian 13's (19) agree on them.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is not installed" >&2; exit 1; }
find src tests fuzz bench -name node_modules -prune -o \
     \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 |
  xargs -0 clang-format --dry-run -Werror
echo "format: every file follows .clang-format ($(clang-format --version | sed 's/.*version //'))"
