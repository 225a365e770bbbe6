#!/usr/bin/env bash
# The installed library as its users see it. The build is installed into a
# scratch prefix (cmake --install --prefix), which is then moved elsewhere, so
# that nothing may depend on where it was installed; the installed files must
# carry the library's own names only and hold no path of this build. The
# README's example (examples/hello, the same text as the README's) is then
# built three times and run as a CGI, with a name in the query string and
# without one (a redirect), its exact answers checked each time:
#   - with CMake, find_package(CookieCgi CONFIG) through CMAKE_PREFIX_PATH;
#   - with g++ alone, flags from pkg-config through PKG_CONFIG_PATH;
#   - with CMake, the library's source tree and the example both added with
#     add_subdirectory to a project of their own.
# With GoogleTest, the example's own test (examples/hello/hello_test.cpp,
# written with the installed harness) is built and run by the first and third.
#
# ctest runs it (label package); alone, after a build:
#   bash tests/package/package_test.sh
# Settings (environment):
#   PACKAGE_BUILD_DIR   the configured and built tree to install (default build)
#   PACKAGE_VERSION     the version the package must report (default: none checked)
#   CMAKE               cmake to use (default cmake)
#   CXX                 C++ compiler for the example (default g++)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/help.sh
help_if_asked tests/package/package_test.sh "$@"
(($# == 0)) || usage_error tests/package/package_test.sh "takes no arguments"
src=$PWD
build=$(cd "${PACKAGE_BUILD_DIR:-build}" && pwd)
cmake=${CMAKE:-cmake}
cxx=${CXX:-g++}
jobs=$(nproc)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "package_test: $*" >&2
    exit 1
}

# The example is the README's, byte for byte.
awk '/^## Using the library/ { part = 1; next }
     part && /^```cpp$/ { code = 1; next }
     code && /^```$/ { exit }
     code { print }' README.md >"$work/readme-example.cpp"
cmp -s "$work/readme-example.cpp" examples/hello/hello.cpp ||
    fail "examples/hello/hello.cpp differs from the README's example under 'Using the library'"

# So is its harness test, under "Testing a program with the harness".
awk '/^## Testing a program with the harness/ { part = 1; next }
     part && /^```cpp$/ { code = 1; next }
     code && /^```$/ { exit }
     code { print }' README.md >"$work/readme-test.cpp"
cmp -s "$work/readme-test.cpp" examples/hello/hello_test.cpp ||
    fail "examples/hello/hello_test.cpp differs from the README's test under 'Testing a program with the harness'"

# What the example must answer: the name decoded and HTML-escaped, after the
# header block its routines built; and, without a name, the redirect.
query='name=Mar%C3%ADa+%3Cb%3E%26'
printf 'Status: 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nSet-Cookie: seen=1; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax\r\n\r\nHola Mar\xc3\xada &lt;b&gt;&amp;\r\n' >"$work/want"
printf 'Status: 303 See Other\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /hello.html\r\n\r\n' >"$work/want-redirect"
check_one() { # how program query want
    (cd "$work" && env -i QUERY_STRING="$3" REQUEST_METHOD=GET "$2" >"$work/got" 2>"$work/got.err") ||
        fail "$1: the example exited with status $? ($(cat "$work/got.err"))"
    if ! cmp -s "$4" "$work/got"; then
        echo "want:" >&2; od -c "$4" >&2
        echo "got:" >&2; od -c "$work/got" >&2
        fail "$1: the example's answer to '$3' is not the expected one"
    fi
    [[ ! -s $work/got.err ]] || fail "$1: the example wrote on standard error: $(cat "$work/got.err")"
}
check_answer() { # how program
    check_one "$1" "$2" "$query" "$work/want"
    check_one "$1" "$2" "" "$work/want-redirect"
    echo "package_test: $1: the example answers as expected"
}

# Install, then move the prefix: the package must find itself from its files.
"$cmake" --install "$build" --prefix "$work/staged" >"$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }
mv "$work/staged" "$work/prefix"
prefix=$work/prefix

# Only the library's own names: no generic ones that another library could hold.
(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$work/files"
while read -r file; do
    case $file in
    lib/cgi-bin/cookie-report) ;;
    include/cookiecgi/cgi/*.h) ;;
    lib*/libcookiecgi.a | lib*/libcookiecgi_harness.a | lib*/pkgconfig/cookiecgi.pc) ;;
    lib*/cmake/CookieCgi/CookieCgiConfig.cmake | lib*/cmake/CookieCgi/CookieCgiConfigVersion.cmake) ;;
    lib*/cmake/CookieCgi/CookieCgiTargets.cmake | lib*/cmake/CookieCgi/CookieCgiTargets-*.cmake) ;;
    *) fail "installed a file outside the library's own names: $file" ;;
    esac
done <"$work/files"
for want in lib/cgi-bin/cookie-report include/cookiecgi/cgi/cgi.h libcookiecgi.a cookiecgi.pc \
    include/cookiecgi/cgi/harness/harness.h libcookiecgi_harness.a \
    CookieCgiConfig.cmake CookieCgiConfigVersion.cmake CookieCgiTargets.cmake; do
    grep -q "$want\$" "$work/files" || fail "not installed: $want"
done
# Every library header that an installed header includes is installed too.
while read -r header; do
    while read -r inc; do
        [[ -e $prefix/include/cookiecgi/$inc ]] ||
            fail "${header#"$prefix"/} includes $inc, which is not installed"
    done < <(sed -n 's|^#include "\(cgi/[^"]*\)"|\1|p' "$header")
done < <(find "$prefix/include/cookiecgi/cgi" -name '*.h')
# Nothing installed refers to this checkout or this build.
if grep -rlF -e "$src" -e "$build" "$prefix/include" "$prefix"/lib*/cmake "$prefix"/lib*/pkgconfig; then
    fail "the installed files above name the source or build tree"
fi

# 1. CMake, through find_package.
"$cmake" -S examples/hello -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release >"$work/cmake.log" ||
    { cat "$work/cmake.log" >&2; fail "find_package: configuring the example failed"; }
found=$(sed -n 's/^CookieCgi_DIR:PATH=//p' "$work/with-cmake/CMakeCache.txt")
[[ $found == "$prefix"/lib*/cmake/CookieCgi ]] || fail "find_package found the package in '$found', not in the prefix"
"$cmake" --build "$work/with-cmake" -j"$jobs" >"$work/cmake-build.log" ||
    { cat "$work/cmake-build.log" >&2; fail "find_package: building the example failed"; }
check_answer find_package "$work/with-cmake/hello"
# The example's own test, written with the installed harness (CookieCgi::Harness).
if [[ -x $work/with-cmake/hello_test ]]; then
    "$work/with-cmake/hello_test" >"$work/hello-test.log" 2>&1 ||
        { cat "$work/hello-test.log" >&2; fail "find_package: the example's harness test failed"; }
    echo "package_test: find_package: the example's harness test passes"
else
    echo "package_test: find_package: GoogleTest not found, the example's harness test is not built"
fi

# 2. pkg-config and a plain compiler command line.
pcdir=$(dirname "$(find "$prefix" -name cookiecgi.pc)")
export PKG_CONFIG_PATH=$pcdir
pkg-config --exists cookiecgi || fail "pkg-config does not find cookiecgi in $pcdir"
if [[ -n ${PACKAGE_VERSION:-} ]]; then
    [[ $(pkg-config --modversion cookiecgi) == "$PACKAGE_VERSION" ]] ||
        fail "pkg-config reports version $(pkg-config --modversion cookiecgi), not $PACKAGE_VERSION"
fi
# shellcheck disable=SC2046  # the flags are several words
"$cxx" -o "$work/hello-pc" examples/hello/hello.cpp $(pkg-config --cflags --libs cookiecgi) ||
    fail "pkg-config: compiling the example with: $cxx $(pkg-config --cflags --libs cookiecgi)"
check_answer pkg-config "$work/hello-pc"

# 3. add_subdirectory of the source tree, then of the example.
mkdir "$work/super"
cat >"$work/super/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(uses_cookiecgi LANGUAGES C CXX)
add_subdirectory("$src" cookiecgi EXCLUDE_FROM_ALL)
add_subdirectory("$src/examples/hello" hello)
CMAKE
"$cmake" -S "$work/super" -B "$work/super/build" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=Release >"$work/super.log" ||
    { cat "$work/super.log" >&2; fail "add_subdirectory: configuring failed"; }
"$cmake" --build "$work/super/build" -j"$jobs" >"$work/super-build.log" ||
    { cat "$work/super-build.log" >&2; fail "add_subdirectory: building the example failed"; }
check_answer add_subdirectory "$work/super/build/hello/hello"
if [[ -x $work/super/build/hello/hello_test ]]; then
    "$work/super/build/hello/hello_test" >"$work/super-test.log" 2>&1 ||
        { cat "$work/super-test.log" >&2; fail "add_subdirectory: the example's harness test failed"; }
fi
echo "package_test: the installed package and the example work"
