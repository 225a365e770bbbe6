#!/usr/bin/env bash
# The whole test suite again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer (g++), in a build directory of its own. Any
# sanitizer report fails the run: undefined behaviour aborts (the build does not
# recover from it) and a leak makes a process exit non-zero. The program runs
# that the tests start are sanitized too; they get the sanitizers' defaults,
# leak detection included, as the tests hand them an environment of their own.
# Tests that cannot work under AddressSanitizer skip themselves (the
# address-space limit tests). The load run under the web server is left out:
# its deadline is sized for the release program, and the sanitized program
# costs several times more per start. So are the kill-under-load runs: their
# bound on the requests a kill costs holds the server's window while a killed
# process starts again, several times longer for the sanitized program, and
# the killed processes' memory is never checked (SIGKILL); the release suite
# runs them. The other web tests do run.
#
# A stage of scripts/test, which runs it; alone:
#   bash scripts/test.d/30-sanitize.sh       (SANITIZE_BUILD_DIR, default $BUILD_DIR-asan;
#                                          TEST_JOBS, CGI_TEST_TIME_SCALE as for scripts/test)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/help.sh
help_if_asked scripts/test.d/30-sanitize.sh "$@"
(($# == 0)) || usage_error scripts/test.d/30-sanitize.sh "takes no arguments"
build=${SANITIZE_BUILD_DIR:-${BUILD_DIR:-build}-asan}

scale=${CGI_TEST_TIME_SCALE:-1}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCGI_SANITIZE=ON -DCGI_TEST_TIME_SCALE="$scale" >/dev/null
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --no-tests=error --output-on-failure -j"${TEST_JOBS:-$(nproc)}" --timeout $((600 * scale)) \
    -E '^web\.(load|fastcgi_kill_.*)$'
