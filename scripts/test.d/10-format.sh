#!/usr/bin/env bash
# The C and C++ files are formatted as the committed .clang-format says
# (scripts/format --check).
#
# A stage of scripts/test, which runs it; alone:
#   bash scripts/test.d/10-format.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/help.sh
help_if_asked scripts/test.d/10-format.sh "$@"
(($# == 0)) || usage_error scripts/test.d/10-format.sh "takes no arguments"
exec bash scripts/format --check
