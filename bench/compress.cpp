// The cost of coding one response, per coding and level, for the two answers
// the levels are chosen for: a 50 KB HTML page and a 5 KB JSON answer. Each
// benchmark codes the whole body once per iteration, as the held response
// does (gzip through zlib and, beside it, libdeflate; br through brotli; zstd
// through libzstd), and reports the coded size (counter "bytes") and the
// ratio to the body ("ratio"). The ETag's digest of each body is measured too
// (the work a 304 adds over the full answer's own).
//
//   compress_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>
#ifdef BENCH_WITH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "cgi/response/validate_internal.h"

namespace {

// Words drawn by a fixed linear congruential sequence: text that compresses
// like a generated page, not like a repeated line.
std::string words(unsigned& seed, int n) {
    static const char* kWords[] = {"report", "cookie", "value", "session", "visitor", "page",  "row",
                                   "count",  "total",  "name",  "address", "date",    "items", "price",
                                   "el",     "la",     "de",    "usuario", "vistas",  "orden", "cuenta"};
    std::string out;
    for (int i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        if (i) out += ' ';
        out += kWords[(seed >> 16) % (sizeof kWords / sizeof *kWords)];
    }
    return out;
}

std::string html_page() {
    unsigned seed = 1;
    std::string p = "<!DOCTYPE html>\n<html><head><title>Report</title></head><body>\n<table>\n";
    for (int i = 0; p.size() < 50000; ++i) {
        seed = seed * 1103515245u + 12345u;
        p += "<tr class=\"r" + std::to_string(i % 2) + "\"><td>" + std::to_string(i) + "</td><td>" + words(seed, 4) +
             "</td><td>" + std::to_string((seed >> 8) % 100000) + "</td></tr>\n";
    }
    p.resize(50000 - 25);
    return p + "</table></body></html>\n";
}

std::string json_answer() {
    unsigned seed = 2;
    std::string p = "{\"items\":[";
    for (int i = 0; p.size() < 4900; ++i) {
        seed = seed * 1103515245u + 12345u;
        if (i) p += ',';
        p += "{\"id\":" + std::to_string(i) + ",\"name\":\"" + words(seed, 2) +
             "\",\"count\":" + std::to_string((seed >> 8) % 1000) + "}";
    }
    return p + "]}";
}

const std::string& body(int which) {
    static const std::string kHtml = html_page(), kJson = json_answer();
    return which == 0 ? kHtml : kJson;
}

void report(benchmark::State& state, std::size_t in, std::size_t out) {
    state.counters["bytes"] = static_cast<double>(out);
    state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(in);
    state.SetLabel(in > 10000 ? "html-50k" : "json-5k");
}

void BM_gzip_zlib(benchmark::State& state) {
    const std::string& in = body(static_cast<int>(state.range(0)));
    int level = static_cast<int>(state.range(1));
    std::string out(compressBound(in.size()) + 32, '\0');
    std::size_t n = 0;
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    for (auto _ : state) {
        deflateReset(&z);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        n = out.size() - z.avail_out;
        benchmark::DoNotOptimize(out.data());
    }
    deflateEnd(&z);
    report(state, in.size(), n);
}

#ifdef BENCH_WITH_LIBDEFLATE
void BM_gzip_libdeflate(benchmark::State& state) {
    const std::string& in = body(static_cast<int>(state.range(0)));
    libdeflate_compressor* c = libdeflate_alloc_compressor(static_cast<int>(state.range(1)));
    std::string out(libdeflate_gzip_compress_bound(c, in.size()), '\0');
    std::size_t n = 0;
    for (auto _ : state) {
        n = libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_compressor(c);
    report(state, in.size(), n);
}
#endif

void BM_br(benchmark::State& state) {
    const std::string& in = body(static_cast<int>(state.range(0)));
    int level = static_cast<int>(state.range(1));
    std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
    std::size_t n = 0;
    for (auto _ : state) {
        n = out.size();
        BrotliEncoderCompress(level, 18, BROTLI_MODE_TEXT, in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                              reinterpret_cast<uint8_t*>(out.data()));
        benchmark::DoNotOptimize(out.data());
    }
    report(state, in.size(), n);
}

void BM_zstd(benchmark::State& state) {
    const std::string& in = body(static_cast<int>(state.range(0)));
    int level = static_cast<int>(state.range(1));
    std::string out(ZSTD_compressBound(in.size()), '\0');
    ZSTD_CCtx* c = ZSTD_createCCtx();
    std::size_t n = 0;
    for (auto _ : state) {
        n = ZSTD_compressCCtx(c, out.data(), out.size(), in.data(), in.size(), level);
        benchmark::DoNotOptimize(out.data());
    }
    ZSTD_freeCCtx(c);
    report(state, in.size(), n);
}

void BM_etag_digest(benchmark::State& state) {
    const std::string& in = body(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(cgi::held::digest(in));
    state.SetLabel(in.size() > 10000 ? "html-50k" : "json-5k");
}

void levels(benchmark::internal::Benchmark* b, std::vector<int> ls) {
    for (int which : {0, 1})
        for (int l : ls) b->Args({which, l});
    b->ArgNames({"body", "level"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_gzip_zlib)->Apply([](auto* b) { levels(b, {1, 4, 5, 6, 9}); });
#ifdef BENCH_WITH_LIBDEFLATE
BENCHMARK(BM_gzip_libdeflate)->Apply([](auto* b) { levels(b, {1, 4, 5, 6, 7, 9, 12}); });
#endif
BENCHMARK(BM_br)->Apply([](auto* b) { levels(b, {1, 3, 4, 5, 6, 9, 11}); });
BENCHMARK(BM_zstd)->Apply([](auto* b) { levels(b, {1, 3, 6, 9, 19}); });
BENCHMARK(BM_etag_digest)->Apply([](auto* b) { b->Arg(0)->Arg(1)->ArgName("body")->Unit(benchmark::kMicrosecond); });

}  // namespace

BENCHMARK_MAIN();
