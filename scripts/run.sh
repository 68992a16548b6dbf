#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server in the foreground on
# 127.0.0.1:47823 with the system's extractor copy. Any arguments go to the server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
exec ./build/qvx-companion "$@"
