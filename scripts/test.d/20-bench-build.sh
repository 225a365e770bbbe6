#!/usr/bin/env bash
# The benchmarks build (bench/: the CGI floor and its protected twin, the
# FastCGI floor, the decoding benchmark, the filter's cost and the sandbox per
# permission kind), and each runs once as a smoke test: both floors must
# answer the worked example with the program's bytes; each kind's sandbox
# must let sandbox_kinds answer with UNO; the FastCGI floor and the program
# in FastCGI mode, each started by spawn-fcgi on a unix socket and asked twice
# by cgi-fcgi, must both answer it with those bytes; the peers of the
# FastCGI benchmark must answer it with the program's body (Go's
# net/http/fcgi, bench/go_fcgi, built offline and asked by cgi-fcgi the same
# way; bench/php_fpm/page.php through the PHP command line); decode_bench and
# compress_bench (each coding and level) must run every case briefly. No figure is checked here; scripts/bench measures.
#
# A stage of scripts/test, which runs it; alone:
#   bash scripts/test.d/20-bench-build.sh    (BENCH_BUILD_DIR, default $BUILD_DIR-bench-ci)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/help.sh
help_if_asked scripts/test.d/20-bench-build.sh "$@"
(($# == 0)) || usage_error scripts/test.d/20-bench-build.sh "takes no arguments"
build=${BENCH_BUILD_DIR:-${BUILD_DIR:-build}-bench-ci}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCGI_BUILD_BENCH=ON -DCGI_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target cookie-report floor floor_protected floor_protected_plain fastcgi_floor decode_bench seccomp_attach sandbox_kinds compress_bench
build=$(cd "$build" && pwd)

work=$(mktemp -d)
backends=()
cleanup() {
    local pid
    for pid in "${backends[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
printf '<BODY>\r\n' >"$work/UNO"
cookie='CONTADOR=3; VISTAS=7; fendur=hola+amigo%21; HPID=A1B2'
(cd "$work" && env -i HTTP_COOKIE="$cookie" "$build/cookie-report" >program.out)
for floor in floor floor_protected floor_protected_plain; do
    (cd "$work" && env -i HTTP_COOKIE="$cookie" "$build/$floor" >"$floor.out")
    if ! cmp -s "$work/program.out" "$work/$floor.out"; then
        echo "20-bench-build: the page of $floor differs from the program's" >&2
        exit 1
    fi
done
# Each FastCGI application answers two requests in one process; every answer
# must be the CGI program's page.
# Each permission kind's sandbox still lets the program answer with UNO.
for kind in unconfined files reads-beneath writes-beneath tcp; do
    if ! (cd "$work" && env -i "$build/sandbox_kinds" "$kind") | grep -q '<BODY>'; then
        echo "20-bench-build: sandbox_kinds $kind did not answer with UNO" >&2
        exit 1
    fi
done
fastcgi_get() { # socket
    env -i REQUEST_METHOD=GET SERVER_PROTOCOL=HTTP/1.1 SCRIPT_NAME=/cookie-report HTTP_COOKIE="$cookie" \
        cgi-fcgi -bind -connect "$1" 2>>"$work/cgi-fcgi.err"
}
# The peers write header blocks of their own: only the body after it counts.
body() { awk 'BEGIN { RS = "^$" } { i = index($0, "\r\n\r\n"); if (i) printf "%s", substr($0, i + 4) }' "$1"; }
body "$work/program.out" >"$work/program.body"
# Starts a FastCGI application with spawn-fcgi and asks it twice: each
# answer (or its body) must be the program's.
fastcgi_check() { # name program whole|body
    local i out expected=$work/program.out
    [[ $3 == body ]] && expected=$work/program.body
    spawn-fcgi -n -s "$work/$1.sock" -d "$work" -- "$2" >/dev/null 2>&1 &
    backends+=("$!")
    for ((i = 0; i < 100; i++)); do
        fastcgi_get "$work/$1.sock" >"$work/$1.fcgi" 2>/dev/null && [[ -s $work/$1.fcgi ]] && break
        sleep 0.1
    done
    fastcgi_get "$work/$1.sock" >"$work/$1.fcgi2" || true
    for out in "$work/$1.fcgi" "$work/$1.fcgi2"; do
        if [[ $3 == body ]]; then body "$out" >"$out.cmp"; else cp "$out" "$out.cmp"; fi
        if ! cmp -s "$expected" "$out.cmp"; then
            echo "20-bench-build: $1 over FastCGI answers differently from the program as a CGI" >&2
            cat "$work/cgi-fcgi.err" >&2 2>/dev/null || true
            exit 1
        fi
    done
}
fastcgi_check cookie-report "$build/cookie-report" whole
fastcgi_check fastcgi_floor "$build/fastcgi_floor" whole
env HOME="$build" GOCACHE="$build/go-cache" GOPATH="$build/go-path" GO111MODULE=off GOFLAGS= GOPROXY=off \
    CGO_ENABLED=0 go build -o "$work/go_fcgi" bench/go_fcgi/main.go
fastcgi_check go_fcgi "$work/go_fcgi" body
cp bench/php_fpm/page.php "$work/page.php"
if ! cmp -s "$work/program.body" <(cd "$work" && env -i HTTP_COOKIE="$cookie" php -n page.php); then
    echo "20-bench-build: bench/php_fpm/page.php answers with another body than the program's" >&2
    exit 1
fi
"$build/decode_bench" --benchmark_min_time=0.001 --benchmark_color=false --linear_rounds=1 >"$work/decode.out"
for line in 'smallest speed-up over cgicc' 'Ten times the input'; do
    grep -q "$line" "$work/decode.out" || { cat "$work/decode.out"; exit 1; }
done
"$build/seccomp_attach" --benchmark_min_time=0.001 --benchmark_color=false >"$work/seccomp.out" ||
    { cat "$work/seccomp.out"; exit 1; }
"$build/compress_bench" --benchmark_min_time=0.001 --benchmark_color=false >"$work/compress.out" ||
    { cat "$work/compress.out"; exit 1; }
echo "20-bench-build: benchmarks build and run"
