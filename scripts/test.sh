#!/usr/bin/env bash
# Installs what is missing for building and testing, builds everything, and runs every
# test: the unit tests and the fuzz corpus replays through CTest, then the black-box tests of
# the built binary, then the Windows build and its tests under wine
# (scripts/build-windows.sh; its dependencies are built once and kept in ~/.cache).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVX_BUILD_TESTS=ON
cmake --build build -j"$(nproc)"
(cd build && ctest --output-on-failure -j"$(nproc)")
QVX_BINARY="$PWD/build/qvx-companion" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
bash scripts/build-windows.sh
