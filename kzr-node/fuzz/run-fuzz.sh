#!/usr/bin/env bash
# Builds the libFuzzer target of the HTTP API's input readers with clang++-16 (ASan + UBSan) and
# runs it for a bounded time, starting from the committed corpus.
#
#   kzr-node/fuzz/run-fuzz.sh [build dir] [seconds]
#
# Defaults: build/fuzz-node and FUZZ_SECONDS (60). Inputs a run finds new are kept in
# <build dir>/corpus/ (never in the committed corpus); a crash is written to <build dir>/artifacts/
# and fails the run. Copy a reduced crash input into kzr-node/fuzz/corpus/http_input/ once it is
# fixed so that the default suite replays it.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-build/fuzz-node}
seconds=${2:-${FUZZ_SECONDS:-60}}
jobs=${FUZZ_BUILD_JOBS:-4}

if ! command -v clang++-16 >/dev/null; then
  echo "run-fuzz: clang++-16 is missing; run scripts/install-deps" >&2
  exit 1
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$build" -j "$jobs"

harness=http_input
work="$build/corpus/$harness"
artifacts="$build/artifacts/$harness-"
mkdir -p "$work" "$(dirname "$artifacts")"
echo "== fuzz_$harness: ${seconds}s"
if ! "$build/fuzz_$harness" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -dict="$here/$harness.dict" \
    -artifact_prefix="$artifacts" "$work" "$here/corpus/$harness" >"$build/fuzz_$harness.log" 2>&1; then
  echo "fuzz_$harness found a crash; see $build/fuzz_$harness.log and $artifacts*" >&2
  tail -40 "$build/fuzz_$harness.log" >&2
  exit 1
fi
grep -E "^stat::(number_of_executed_units|new_units_added)" "$build/fuzz_$harness.log" || true
