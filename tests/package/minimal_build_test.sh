#!/usr/bin/env bash
# The library and the program build with nothing but CMake and the compiler:
# a fresh tree is configured with GoogleTest and libfcgi both out of CMake's
# sight (CMAKE_DISABLE_FIND_PACKAGE_GTest, CMAKE_IGNORE_PATH), must say that it
# leaves the tests out, and must build (FastCGI mode is the library's own and
# always in); the program it builds must answer a request, and the tree must
# install the library without libfcgi in its package (config file and
# cookiecgi.pc).
#
# ctest runs it (label package); alone:
#   bash tests/package/minimal_build_test.sh
# Settings (environment):
#   CMAKE   cmake to use (default cmake)
#   CXX     C++ compiler (default g++)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/help.sh
help_if_asked tests/package/minimal_build_test.sh "$@"
(($# == 0)) || usage_error tests/package/minimal_build_test.sh "takes no arguments"
cmake=${CMAKE:-cmake}
cxx=${CXX:-g++}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "minimal_build_test: $*" >&2
    exit 1
}

# Where Debian puts GoogleTest's and libfcgi's headers and libraries.
hidden="/usr/include;/usr/lib/x86_64-linux-gnu;/usr/lib;/lib/x86_64-linux-gnu;/lib;/usr/local/include;/usr/local/lib"
"$cmake" -S . -B "$work/build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_IGNORE_PATH="$hidden" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "configuring without GoogleTest and libfcgi failed"; }
grep -q 'GoogleTest not found.*the tests are left out' "$work/configure.log" ||
    { cat "$work/configure.log" >&2; fail "configuring did not say that the tests are left out"; }
"$cmake" --build "$work/build" -j"$(nproc)" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "building without GoogleTest and libfcgi failed"; }

# The program answers the page (its first line is enough here; the suites
# check the page itself).
(cd "$work" && env -i REQUEST_METHOD=GET "$work/build/cookie-report" >"$work/page") ||
    fail "the program built without libfcgi exited with status $?"
[[ $(head -n 1 "$work/page") == $'Status: 200 OK\r' ]] ||
    fail "the program built without libfcgi does not answer with status 200"

"$cmake" --install "$work/build" --prefix "$work/prefix" >/dev/null
if grep -rn fcgi "$work"/prefix/lib*/pkgconfig/cookiecgi.pc "$work"/prefix/lib*/cmake/CookieCgi/*.cmake; then
    fail "the library's package still asks for libfcgi"
fi
echo "minimal_build_test: the library and the program build with CMake and the compiler alone"
