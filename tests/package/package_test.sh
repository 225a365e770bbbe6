#!/usr/bin/env bash
# The installed library as its users see it. The build is installed into a
# scratch prefix (cmake --install --prefix), which is then moved elsewhere, so
# that nothing may depend on where it was installed; the installed files must
# carry the library's own names only and hold no path of this build. The
# README's example (examples/hello, the same text as the README's) is then
# built three times and run as a CGI, with a name in the query string and
# without one (a redirect), its exact answers checked each time; so is the
# compression example (examples/compressed, the README's too), with compression
# on: a gzip answer that decodes to the uncoded page, and the 304 for its ETag:
#   - with CMake, find_package(CookieCgi CONFIG) through CMAKE_PREFIX_PATH;
#   - with g++ alone, flags from pkg-config through PKG_CONFIG_PATH;
#   - with CMake, the library's source tree and the example both added with
#     add_subdirectory to a project of their own.
# Then the man pages: the public routines are read from the installed headers
# here (every function declared at the start of a line in a namespace, and
# every function-like macro), and each must have its page, cgi_NAME.3cgi
# under share/man/man3 (cgi_harness_RUNCGI for cgi::harness::RUNCGI, a CGI_ macro
# under its own name), whose NAME is that name and whose SYNOPSIS holds the
# header and the declaration as the header has it; no other page is
# installed. With the library's man folder first in MANPATH, man must still
# find the system's fopen(3) and send(2), list no page of the library for
# them, and no page name of the library may name a system page in any case.
# Without man (man-db) and manpages-dev those checks are skipped (status 77).
# With GoogleTest, the example's own test (examples/hello/hello_test.cpp,
# written with the installed harness) is built and run by all three, the
# second with the harness's module (pkg-config cookiecgi-harness).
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

# So is the compression example (examples/compressed), under its own heading.
awk '/^### Compression and validators/ { part = 1; next }
     part && /^```cpp$/ { code = 1; next }
     code && /^```$/ { exit }
     code { print }' README.md >"$work/readme-compressed.cpp"
cmp -s "$work/readme-compressed.cpp" examples/compressed/compressed.cpp ||
    fail "examples/compressed/compressed.cpp differs from the README's example under 'Compression and validators'"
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

# The compression example, built with compression on: gzip when asked for,
# decoding (gzip -dc) to the uncoded page, with Vary and an ETag; then 304 for
# that ETag, with no body.
check_compressed() { # how program
    local plain_head gz_head tag
    (cd "$work" && env -i REQUEST_METHOD=GET HTTP_ACCEPT_ENCODING=identity "$2" >"$work/c-plain") ||
        fail "$1: the compression example exited with status $?"
    (cd "$work" && env -i REQUEST_METHOD=GET HTTP_ACCEPT_ENCODING=gzip "$2" >"$work/c-gz") ||
        fail "$1: the compression example exited with status $?"
    plain_head=$(sed -n '1,/^\r$/p' "$work/c-plain" | tr -d '\r')
    gz_head=$(sed -n '1,/^\r$/p' "$work/c-gz" | tr -d '\r')
    grep -qx 'Vary: Accept-Encoding' <<<"$plain_head" || fail "$1: no Vary on the uncoded answer: $plain_head"
    grep -qx 'Content-Encoding: gzip' <<<"$gz_head" || fail "$1: the answer to gzip is not coded: $gz_head"
    tag=$(sed -n 's/^ETag: //p' <<<"$gz_head")
    [[ $tag == \"*-gz\" ]] || fail "$1: the gzip answer's ETag is '$tag'"
    cmp -s <(sed '1,/^\r$/d' "$work/c-plain") <(sed '1,/^\r$/d' "$work/c-gz" | gzip -dc) ||
        fail "$1: the gzip body does not decode to the uncoded page"
    (cd "$work" && env -i REQUEST_METHOD=GET HTTP_ACCEPT_ENCODING=gzip HTTP_IF_NONE_MATCH="$tag" "$2" >"$work/c-304") ||
        fail "$1: the compression example exited with status $?"
    printf 'Status: 304 Not Modified\r\nCache-Control: no-cache\r\nVary: Accept-Encoding\r\nETag: %s\r\n\r\n' "$tag" >"$work/want-304"
    cmp -s "$work/want-304" "$work/c-304" || { od -c "$work/c-304" >&2; fail "$1: the answer to If-None-Match is not the 304"; }
    echo "package_test: $1: the compression example answers as expected"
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
    lib*/libcookiecgi.a | lib*/libcookiecgi_harness.a | lib*/pkgconfig/cookiecgi.pc | lib*/pkgconfig/cookiecgi-harness.pc) ;;
    lib*/cmake/CookieCgi/CookieCgiConfig.cmake | lib*/cmake/CookieCgi/CookieCgiConfigVersion.cmake) ;;
    lib*/cmake/CookieCgi/CookieCgiTargets.cmake | lib*/cmake/CookieCgi/CookieCgiTargets-*.cmake) ;;
    share/man/man3/cgi_*.3cgi | share/man/man3/CGI_*.3cgi) ;;
    *) fail "installed a file outside the library's own names: $file" ;;
    esac
done <"$work/files"
for want in lib/cgi-bin/cookie-report include/cookiecgi/cgi/cgi.h libcookiecgi.a cookiecgi.pc \
    include/cookiecgi/cgi/harness/harness.h libcookiecgi_harness.a cookiecgi-harness.pc \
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

# The public routines, as the installed headers declare them: "PAGE<TAB>HEADER<TAB>DECLARATION".
mandir=$prefix/share/man
while read -r header; do
    awk -v header="${header#"$prefix"/include/cookiecgi/}" '
        function page(name,   p) { p = ns; sub(/^cgi(::|$)/, "", p); gsub(/::/, "_", p)
                                   return "cgi_" (p == "" ? "" : p "_") name }
        /^#define CGI_[A-Za-z0-9_]*\(/ { n = $2; sub(/\(.*/, "", n); print n "\t" header "\t" $0; next }
        /^namespace [A-Za-z_:]+ \{/ { depth++; names[depth] = $2; ns = names[1]
                                      for (i = 2; i <= depth; i++) ns = ns "::" names[i]; next }
        body { if (/^}/) body = 0; next }
        /^}/ && depth { depth--; ns = names[1]; for (i = 2; i <= depth; i++) ns = ns "::" names[i]; next }
        !depth || /^(\/\/|#|namespace|using|typedef|template)/ { next }
        /^[A-Za-z_[].*[ *&][A-Za-z_][A-Za-z0-9_]*\(/ && !/^(struct|class|enum|union)/ {
            head = $0; sub(/\(.*/, "", head)
            if (head !~ /=/) {
                decl = $0; sub(/ *\/\/.*$/, "", decl); sub(/ +$/, "", decl)
                n = head; sub(/.*[ *&]/, "", n)
                print page(n) "\t" header "\t" decl
            }
        }
        /\{ *$/ { body = 1 }  # a struct, class or enum, or a function body, to its "}" at the start of a line
        ' "$header"
done < <(find "$prefix/include/cookiecgi/cgi" -name '*.h' | sort) >"$work/routines"
[[ -s $work/routines ]] || fail "no public routine found in the installed headers"
cut -f1 "$work/routines" | sort -u >"$work/want-pages"
(cd "$mandir/man3" 2>/dev/null && ls) | sed 's/\.3cgi$//' | sort >"$work/got-pages"
if ! cmp -s "$work/want-pages" "$work/got-pages"; then
    comm -23 "$work/want-pages" "$work/got-pages" | sed 's/^/    no page for: /' >&2
    comm -13 "$work/want-pages" "$work/got-pages" | sed 's/^/    page of no routine: /' >&2
    fail "the installed man pages are not one per public routine"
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
"$cmake" -S examples/compressed -B "$work/compressed-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release >"$work/cmake.log" ||
    { cat "$work/cmake.log" >&2; fail "find_package: configuring the compression example failed"; }
"$cmake" --build "$work/compressed-cmake" -j"$jobs" >"$work/cmake-build.log" ||
    { cat "$work/cmake-build.log" >&2; fail "find_package: building the compression example failed"; }
check_compressed find_package "$work/compressed-cmake/compressed"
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
# A program that calls COMPRESS links the codecs: Libs.private, through --static.
# shellcheck disable=SC2046  # the flags are several words
"$cxx" -o "$work/compressed-pc" examples/compressed/compressed.cpp $(pkg-config --static --cflags --libs cookiecgi) ||
    fail "pkg-config: compiling the compression example with: $cxx $(pkg-config --static --cflags --libs cookiecgi)"
check_compressed pkg-config "$work/compressed-pc"
# The example's harness test through the harness's module, which brings the
# library's flags (Requires: cookiecgi); GoogleTest is the test's own.
pkg-config --exists cookiecgi-harness || fail "pkg-config does not find cookiecgi-harness in $pcdir"
[[ $(pkg-config --modversion cookiecgi-harness) == "$(pkg-config --modversion cookiecgi)" ]] ||
    fail "cookiecgi-harness.pc's version is not cookiecgi.pc's"
if [[ -x $work/with-cmake/hello_test ]] && pkg-config --exists gtest_main; then
    harness_flags=$(pkg-config --cflags --libs cookiecgi-harness gtest_main)
    # shellcheck disable=SC2086  # the flags are several words
    "$cxx" -o "$work/hello-test-pc" examples/hello/hello_test.cpp -DHELLO_BIN="\"$work/hello-pc\"" \
        $harness_flags ||
        fail "pkg-config: compiling the example's harness test with: $cxx $harness_flags"
    "$work/hello-test-pc" >"$work/hello-test-pc.log" 2>&1 ||
        { cat "$work/hello-test-pc.log" >&2; fail "pkg-config: the example's harness test failed"; }
    echo "package_test: pkg-config: the example's harness test passes (cookiecgi-harness)"
else
    echo "package_test: pkg-config: GoogleTest (gtest_main.pc) not found, the example's harness test is not built"
fi

# 3. add_subdirectory of the source tree, then of the example.
mkdir "$work/super"
cat >"$work/super/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(uses_cookiecgi LANGUAGES C CXX)
add_subdirectory("$src" cookiecgi EXCLUDE_FROM_ALL)
add_subdirectory("$src/examples/hello" hello)
add_subdirectory("$src/examples/compressed" compressed)
CMAKE
"$cmake" -S "$work/super" -B "$work/super/build" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=Release >"$work/super.log" ||
    { cat "$work/super.log" >&2; fail "add_subdirectory: configuring failed"; }
"$cmake" --build "$work/super/build" -j"$jobs" >"$work/super-build.log" ||
    { cat "$work/super-build.log" >&2; fail "add_subdirectory: building the example failed"; }
check_answer add_subdirectory "$work/super/build/hello/hello"
check_compressed add_subdirectory "$work/super/build/compressed/compressed"
if [[ -x $work/super/build/hello/hello_test ]]; then
    "$work/super/build/hello/hello_test" >"$work/super-test.log" 2>&1 ||
        { cat "$work/super-test.log" >&2; fail "add_subdirectory: the example's harness test failed"; }
fi
echo "package_test: the installed package and the example work"

# The pages as man shows them, and what man finds with them first in MANPATH.
if ! command -v man >/dev/null || [[ ! -e /usr/share/man/man3/fopen.3.gz && ! -e /usr/share/man/man3/fopen.3 ]]; then
    echo "package_test: skipped: the man page checks need man (man-db) and the system's pages (manpages-dev)" >&2
    exit 77
fi
while IFS=$'\t' read -r name header decl; do
    page=$mandir/man3/$name.3cgi
    MANWIDTH=2000 man -l "$page" 2>"$work/man.err" >"$work/page.txt" ||
        fail "$name: man cannot show $page: $(cat "$work/man.err")"
    section() { awk -v s="$1" '/^[A-Z]/ { on = ($0 == s); next } on { sub(/^ +/, ""); print }' "$work/page.txt"; }
    section NAME | grep -q "^$name - [^ ]" || fail "$name: the NAME section is not '$name - ...': $(section NAME)"
    section SYNOPSIS | grep -qxF "#include \"$header\"" || fail "$name: the SYNOPSIS does not include $header"
    section SYNOPSIS | grep -qxF "$decl" ||
        fail "$name: the SYNOPSIS does not hold the declaration '$decl'; it holds: $(section SYNOPSIS)"
    [[ -n $(section DESCRIPTION) ]] || fail "$name: the page has no DESCRIPTION"
done <"$work/routines"
system_manpath=$(env -u MANPATH manpath 2>/dev/null)
export MANPATH=$mandir:$system_manpath
for query in "fopen" "2 send" "3 fopen" "send"; do
    # shellcheck disable=SC2086  # the section and the name are two words
    found=$(man -w $query 2>&1) || fail "man -w $query finds nothing with the library's pages first in MANPATH"
    [[ $found != "$mandir"/* ]] || fail "man -w $query finds the library's page $found, not the system's"
    # shellcheck disable=SC2086
    if man -aw $query 2>/dev/null | grep -F "$mandir/"; then
        fail "man -aw $query lists the library's pages above beside the system's"
    fi
done
while read -r name; do
    found=$(man -w "3cgi" "$name" 2>&1) || true
    [[ $found == "$mandir/man3/$name.3cgi" ]] || fail "man -w 3cgi $name finds '$found', not the library's page"
    if found=$(MANPATH=$system_manpath man -w "$name" 2>/dev/null); then
        fail "the page name $name names a system page too (man matches ignoring case): $found"
    fi
done <"$work/want-pages"
echo "package_test: one man page per public routine, none in the way of the system's"
