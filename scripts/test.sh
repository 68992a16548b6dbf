#!/usr/bin/env bash
# Installs what is missing for building and testing, builds everything, and runs every
# test: the unit tests and the fuzz corpus replays through CTest, the tests of the upstream
# client, the media routes and the handler again under the address and undefined-behaviour
# sanitizers, then the black-box tests of the built binary, then the Windows build and its
# tests under wine (scripts/build-windows.sh; its dependencies are built once and kept in
# ~/.cache).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVX_BUILD_TESTS=ON
cmake --build build -j"$(nproc)"
(cd build && ctest --output-on-failure -j"$(nproc)")
# The tests of the upstream client, the media routes and the request handler once more with
# AddressSanitizer and UndefinedBehaviorSanitizer ("asan" preset); only their test binary is
# built there.
SANITIZED_TESTS='^(Client|TlsClient|TlsResume|ProxyRoute|HlsRoute|IndexRoute|HostileUpstream|InertAnswers|ClientHangup|ServerStop|ServerContext|MediaRouteTest|UpstreamPool|PoolRoute|ProxyPieces|ProxyRefresh|HlsRefresh|LoopbackHost)\.'
cmake --preset asan
cmake --build --preset asan -j"$(nproc)" --target qvx_unit_tests
ctest --preset asan -j"$(nproc)" -R "$SANITIZED_TESTS"
QVX_BINARY="$PWD/build/qvx-companion" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
bash scripts/build-windows.sh
