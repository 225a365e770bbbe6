#!/usr/bin/env bash
# Checks, with readelf, that the program's binary holds the hardening the
# build kept (HARDENING_KEPT, comma-separated names; HARDENING_STATIC 1 for a
# static link): type DYN for static-pie, a GNU_RELRO segment and BIND_NOW for
# relro-now, and always a stack that is not executable (GNU_STACK without E).
#
#   HARDENING_KEPT=static-pie,relro-now HARDENING_STATIC=1 bash tests/hardening/hardening_test.sh BINARY
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/help.sh"
help_if_asked "$0" "$@"
(($# == 1)) || usage_error "$0" "takes the binary"
bin=$1
if ! command -v readelf >/dev/null; then
    echo "skipped: readelf is missing (Debian: binutils)"
    exit 77
fi
kept=",${HARDENING_KEPT:-},"
status=0
fail() { echo "hardening: $bin: $1" >&2; status=1; }

header=$(readelf -hW "$bin")
segments=$(readelf -lW "$bin")
dynamic=$(readelf -dW "$bin")
if [[ $kept == *,static-pie,* && ${HARDENING_STATIC:-0} == 1 ]]; then
    grep -Eq '^ *Type: +DYN ' <<<"$header" || fail "not position-independent (static-pie): $(grep Type: <<<"$header")"
    grep -q 'INTERP' <<<"$segments" && fail "has an interpreter: not static"
fi
if [[ $kept == *,relro-now,* ]]; then
    grep -Eq '^ *GNU_RELRO ' <<<"$segments" || fail "no GNU_RELRO segment"
    grep -Eq '\(FLAGS\) +.*BIND_NOW|\(FLAGS_1\) +.*NOW' <<<"$dynamic" || fail "no BIND_NOW"
fi
stack=$(grep -E '^ *GNU_STACK ' <<<"$segments" || true)
[[ -n $stack ]] || fail "no GNU_STACK segment: the stack may be executable"
[[ -z $stack || $stack =~ [[:space:]]RW[[:space:]] ]] || fail "executable stack: $stack"
((status == 0)) && echo "hardening: $bin holds ${HARDENING_KEPT:-no hardening} and a stack that is not executable"
exit $status
