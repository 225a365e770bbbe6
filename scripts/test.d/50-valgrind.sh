#!/usr/bin/env bash
# The test binaries and the program itself, once each under valgrind memcheck:
# no memory error and no definite or indirect leak in any process, the
# programs the tests start included (--trace-children; the Python reference
# the tests start is not ours and is left out). The program is linked
# dynamically here (its own build directory): memcheck can watch the heap only
# where it can replace malloc, which a static binary does not allow. The
# sandbox is left out: memcheck makes calls of its own that the filter forbids.
#   scripts/test.d/50-valgrind.sh      (build directory: $VALGRIND_BUILD_DIR, or $BUILD_DIR-valgrind)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/help.sh
help_if_asked scripts/test.d/50-valgrind.sh "$@"
root=$PWD
build=${VALGRIND_BUILD_DIR:-${BUILD_DIR:-build}-valgrind}
# Absolute, as the program runs from a scratch folder of its own.
[[ $build == /* ]] || build=$root/$build

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOOKIE_REPORT_STATIC=OFF -DCGI_SANDBOX=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target ground_tests request_tests response_tests failure_tests \
    errorpage_tests startup_tests fresh_process_test program_tests cookie-report cookie-report-fault

# Every program runs many times slower under memcheck: the tests' own bounds
# (hang checks) are widened by as much. The bound of each run below is not.
scale=${CGI_TEST_TIME_SCALE:-1}
export CGI_TEST_TIME_SCALE=$((scale * 10))

logs=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$logs" "$work"' EXIT
# One log per process, so that nothing is added to what the tests read on
# standard error; a process with an error exits with status 99, which the tests
# see as a wrong exit status, and the logs are checked afterwards as well.
vg() { # name: the memcheck command line, logging under $logs/name
    mkdir -p "$logs/$1"
    echo valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
        --trace-children=yes --trace-children-skip='*/python3*' --log-file="$logs/$1/%p.log"
}

status=0
run() { # name command...
    local name=$1
    shift
    echo "-- valgrind: $name"
    local rc=0 bound=$((1800 * scale))
    # shellcheck disable=SC2046
    timeout "$bound" $(vg "$name") "$@" || rc=$?
    if ((rc == 124)); then
        echo "50-valgrind: $name ran past its hang check ($bound s: 1800 s times CGI_TEST_TIME_SCALE)" >&2
        status=1
    elif ((rc != 0)); then
        echo "50-valgrind: $name failed under valgrind (status $rc)" >&2
        status=1
    fi
}

# The worked example: the exact page, exit status 0, nothing on standard error.
printf '<BODY>\r\n' >"$work/UNO"
cookie='CONTADOR=3; VISTAS=7; fendur=hola+amigo%21; HPID=A1B2'
# shellcheck disable=SC2046
(cd "$work" && env -i HTTP_COOKIE="$cookie" REQUEST_METHOD=GET \
    $(vg cookie-report) "$build/cookie-report" >"$work/page" 2>"$work/err") || {
    echo "50-valgrind: cookie-report failed under valgrind" >&2
    status=1
}
printf 'Status: 200 OK\r\nContent-type: text/html\r\nSET-COOKIE: XFENDUR=vumo ;expires=sat, 23-10-2004 00:00:00 GMT\r\n\r\n\r\n<HTML><HEAD><TITLE>uso de cookies</TITLE>\r\n<BODY>\r\nCONTADOR: 3<br>\r\nVISITAS: 7<br>\r\nfendur: hola amigo!<br>\r\nSESION: <br>\r\nSESION: A1B2<br>\r\n*%s*<br>\r\n</BODY></HTML>\r\n' "$cookie" >"$work/want"
if ! cmp -s "$work/page" "$work/want" || [[ -s $work/err ]]; then
    echo "50-valgrind: cookie-report under valgrind did not give the worked example's page" >&2
    status=1
fi

# The unit tests of the scans, decoding, writing, headers, failures, the error
# page and start-up; the layers' binaries hold more suites (HTTP's rules, the
# escapes, the limits and credentials, negotiation, the held response and
# its conditions and ranges, held against Go's ServeContent), which
# this stage leaves to the others. Two cases cannot run under valgrind:
# memcheck cannot make operator new throw when memory runs out (it aborts instead).
run ground_tests "$build/tests/ground_tests" '--gtest_filter=-Http.*:Escapes.*'
run request_tests "$build/tests/request_tests" \
    '--gtest_filter=-BodyLimit.*:ProgramLimits.*:RawBody.*:Httpoxy.*:Authorization.*:SameSecret.*'
run response_tests "$build/tests/response_tests" \
    '--gtest_filter=-Accept.*:AcceptedType.*:AcceptEncoding.*:Compress.*:Validate.*:Preconditions.*:Ranges.*:ServeContent.*'
run failure_tests "$build/tests/failure_tests" --gtest_filter=-MemoryExhausted.EndsWithStatusOneAndNothingOnStandardOutput
run errorpage_tests "$build/tests/errorpage_tests"
run startup_tests "$build/tests/startup_tests" --gtest_filter=-ServeRequest.MemoryExhaustedIsAnsweredThenEndsTheProcess
QUERY_STRING=a=1 HTTP_COOKIE=a=1 run fresh_process_test "$build/tests/fresh_process_test"
run program_tests "$build/tests/program_tests"

# Every process must have ended with a clean summary.
bad=0
count=0
for log in "$logs"/*/*.log; do
    count=$((count + 1))
    if grep -q "ERROR SUMMARY: [1-9]" "$log"; then
        echo "== $log" >&2
        cat "$log" >&2
        bad=1
    fi
done
echo "50-valgrind: $count processes checked"
if ((bad)); then
    echo "50-valgrind: memcheck reported errors" >&2
    status=1
fi
exit $status
