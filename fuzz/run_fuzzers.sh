#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for SECONDS each, one after the other.
#
#   fuzz/run_fuzzers.sh [SECONDS] [TARGET...]      SECONDS defaults to 30
#
# Builds the "fuzz" preset first (clang, libFuzzer, address and undefined-behaviour checks).
# The committed corpus (fuzz/corpus/<target>) is read, never written: new inputs go to
# build-fuzz/fuzz-work/<target>, crashing inputs to build-fuzz/fuzz-artifacts/<target>.
# Exits non-zero when any target found a crash.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-30}
shift || true
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  TARGETS=(query url upstream_check upstream_head upstream_exchange byte_ranges hls_rewrite sidx
           json_writer wheel_member requires_python release_index wheel_archive)
fi

BUILD=build-fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${TARGETS[@]}"; do
  work="$BUILD/fuzz-work/$t"
  artifacts="$BUILD/fuzz-artifacts/$t"
  mkdir -p "$work" "$artifacts"
  log="$BUILD/fuzz-work/$t.log"
  echo "== $t: ${SECONDS_EACH}s"
  if "$BUILD/fuzz/${t}_fuzzer" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
       -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" || true
    grep -E '^Done [0-9]+ runs' "$log" || true
  else
    echo "   CRASH (see $log and $artifacts/)"
    grep -E 'property broken|ERROR: |SUMMARY: ' "$log" | head -5 || true
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "crashes in: ${failed[*]}"
  exit 1
fi
echo "no crashes"
