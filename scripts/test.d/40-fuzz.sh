#!/usr/bin/env bash
# Every fuzz target for 60 s, from its seed corpus; any finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
export FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-${BUILD_DIR:-build}-fuzz}
exec bash scripts/fuzz "${FUZZ_SECONDS:-60}"
