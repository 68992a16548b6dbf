#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests and the Windows
# compile check through CTest, then the black-box tests of the built binary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
(cd build && ctest --output-on-failure -j"$(nproc)")
QVX_BINARY="$PWD/build/qvx-companion" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
