#!/usr/bin/env bash
# Installs what building and running the service need, builds the service alone (no tests),
# and starts the server in the foreground on 127.0.0.1:47823 with the system's extractor
# copy. Any arguments go to the server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVX_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)" --target qvx-companion
exec ./build/qvx-companion "$@"
