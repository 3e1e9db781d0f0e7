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
exec "$here/../../scripts/run-fuzz" "$here" "${1:-build/fuzz-node}" "${2:-${FUZZ_SECONDS:-60}}" http_input
