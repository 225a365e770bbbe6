#!/usr/bin/env bash
# Every fuzz target for 60 s, from its seed corpus; any finding fails the run.
# First the targets' manifests (fuzz/code/) are made again from the build and
# must equal the committed ones.
#
# A stage of scripts/test, which runs it; alone:
#   bash scripts/test.d/40-fuzz.sh           (FUZZ_SECONDS, default 60; FUZZ_BUILD_DIR,
#                                          default $BUILD_DIR-fuzz)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/help.sh
help_if_asked scripts/test.d/40-fuzz.sh "$@"
(($# == 0)) || usage_error scripts/test.d/40-fuzz.sh "takes no arguments"
export FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-${BUILD_DIR:-build}-fuzz}
bash scripts/fuzz --manifest --check
exec bash scripts/fuzz "${FUZZ_SECONDS:-60}"
