#!/usr/bin/env bash
# Builds the libFuzzer targets of the store's decoder harnesses with clang++-16 (ASan + UBSan)
# and runs each one for a bounded time, starting from the committed corpus.
#
#   vost/fuzz/run-fuzz.sh [build dir] [seconds per harness]
#
# Defaults: build/fuzz and FUZZ_SECONDS (60); FUZZ_HARNESSES names the harnesses to run (all by
# default). Inputs a run finds new are kept in <build dir>/corpus/<harness> (never in the
# committed corpus); a crash is written to <build dir>/artifacts/ and fails the run. Copy a
# reduced crash input into vost/fuzz/corpus/<harness>/ once it is fixed so that the default suite
# replays it.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck disable=SC2086
exec "$here/../../scripts/run-fuzz" "$here" "${1:-build/fuzz}" "${2:-${FUZZ_SECONDS:-60}}" ${FUZZ_HARNESSES:-node_page tree header allocator table_definition freed_pages allocator_state}
