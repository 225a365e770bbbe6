// INITCGI's decoding on generated input, and GNU cgicc's form and cookie
// parsing on the same input in the same run.
//
//   decode_bench [Google Benchmark flags]
//
// Form data comes through QUERY_STRING of a GET request, placed in the
// environment before timing starts, so the loop measures decoding and not a
// copy of the request; cgicc gets the same bytes from its input object. Each
// input has escapes, "+" blanks and duplicate names. "ours" is INITCGI and the
// list of every pair (the whole table); "cookie-lookups" is what the cookie
// page asks of a header: five names, three of them absent from the input.
// After the usual report a summary prints the figures the goals are stated in.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include <malloc.h>
#include <map>
#include <string>
#include <vector>

#include "cgi/decode.h"

#ifdef BENCH_WITH_CGICC
#include <cgicc/CgiEnvironment.h>
#include <cgicc/CgiInput.h>
#include <cgicc/Cgicc.h>
#endif

namespace {

struct Input {
    std::string text;
    std::size_t pairs = 0;
};

void append_hex(std::string& s, std::size_t n) {
    char buf[20];
    int len = std::snprintf(buf, sizeof buf, "%zx", n);
    s.append(buf, static_cast<std::size_t>(len));
}

// Form data of exactly `size` bytes: pairs of about ten bytes, every fifth name
// a repeat of an earlier one, values with "+" and "%" escapes.
Input make_form(std::size_t size) {
    static const char* const values[] = {"1", "a+b", "%41", "z", "x%2Fy", ""};
    Input in;
    in.text.reserve(size + 32);
    for (std::size_t i = 0; in.text.size() < size; ++i) {
        if (i) in.text += '&';
        in.text += 'n';
        append_hex(in.text, i % 5 == 4 ? i / 3 : i);
        in.text += '=';
        in.text += values[i % 6];
        ++in.pairs;
    }
    in.text.resize(size);
    return in;
}

// A cookie header of exactly `size` bytes: "; "-separated pairs, every fifth
// name a repeat, values with escapes.
Input make_cookie(std::size_t size) {
    static const char* const values[] = {"3", "hola+amigo%21", "A1B2", "%22q%22", "x"};
    Input in;
    in.text.reserve(size + 32);
    for (std::size_t i = 0; in.text.size() < size; ++i) {
        if (i) in.text += "; ";
        in.text += 'C';
        append_hex(in.text, i % 5 == 4 ? i / 3 : i);
        in.text += '=';
        in.text += values[i % 5];
        ++in.pairs;
    }
    in.text.resize(size);
    return in;
}

enum class Source { Form, Cookie };

const Input& input(Source src, std::size_t size) {
    static std::map<std::pair<Source, std::size_t>, Input> cache;
    auto key = std::make_pair(src, size);
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.emplace(key, src == Source::Form ? make_form(size) : make_cookie(size)).first;
    return it->second;
}

// The environment entries of the request; putenv() keeps pointers to them.
std::string g_query_entry, g_cookie_entry;
char g_method_entry[] = "REQUEST_METHOD=GET";

void set_request(std::string_view query, std::string_view cookie) {
    unsetenv("QUERY_STRING");
    unsetenv("HTTP_COOKIE");
    g_query_entry = "QUERY_STRING=" + std::string(query);
    g_cookie_entry = "HTTP_COOKIE=" + std::string(cookie);
    putenv(g_method_entry);
    putenv(g_query_entry.data());
    putenv(g_cookie_entry.data());
}

void report(benchmark::State& st, const Input& in) {
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.text.size()));
    st.SetComplexityN(static_cast<int64_t>(in.text.size()));
    st.counters["pairs/s"] =
        benchmark::Counter(static_cast<double>(in.pairs), benchmark::Counter::kIsIterationInvariantRate);
}

// The whole table: INITCGI, then the list of every decoded pair (lookups
// alone may never need it; see lookups below).
void ours(benchmark::State& st, Source src) {
    const Input& in = input(src, static_cast<std::size_t>(st.range(0)));
    if (src == Source::Form)
        set_request(in.text, "");
    else
        set_request("", in.text);
    auto table = [src] { return src == Source::Form ? cgi::FORMTABLE() : cgi::COOKIETABLE(); };
    cgi::INITCGI("bench@example.org");
    std::size_t entries = table().size();  // warm-up: the memory a run needs, once
    for (auto _ : st) {
        cgi::INITCGI("bench@example.org");
        entries = table().size();
        benchmark::DoNotOptimize(entries);
    }
    st.counters["entries"] = static_cast<double>(entries);
    report(st, in);
}

// The names the cookie page asks for, absent ones included.
const char* const kPageCookies[] = {"CONTADOR", "VISTAS", "fendur", "ASPSESSIONID", "HPID"};

// What the cookie page does with a cookie header: INITCGI and five lookups.
void ours_lookups(benchmark::State& st) {
    const Input& in = input(Source::Cookie, static_cast<std::size_t>(st.range(0)));
    set_request("", in.text);
    for (auto _ : st) {
        cgi::INITCGI("bench@example.org");
        for (const char* name : kPageCookies) benchmark::DoNotOptimize(cgi::GETCOOKIEVALUE(name));
    }
    report(st, in);
}

#ifdef BENCH_WITH_CGICC
// Hands cgicc the request without touching the process environment.
class Request : public cgicc::CgiInput {
public:
    Request(const std::string& query, const std::string& cookie) : query_(query), cookie_(cookie) {}
    size_t read(char*, size_t) override { return 0; }
    std::string getenv(const char* name) override {
        std::string_view n(name);
        if (n == "REQUEST_METHOD") return "GET";
        if (n == "QUERY_STRING") return query_;
        if (n == "HTTP_COOKIE") return cookie_;
        return {};
    }

private:
    const std::string& query_;
    const std::string& cookie_;
};

void theirs(benchmark::State& st, Source src) {
    const Input& in = input(src, static_cast<std::size_t>(st.range(0)));
    static const std::string empty;
    Request req(src == Source::Form ? in.text : empty, src == Source::Cookie ? in.text : empty);
    std::size_t entries = cgicc::Cgicc(&req).getElements().size();  // warm-up, as above
    for (auto _ : st) {
        cgicc::Cgicc cgi(&req);
        entries = src == Source::Form ? cgi.getElements().size()
                                      : cgi.getEnvironment().getCookieList().size();
        benchmark::DoNotOptimize(entries);
    }
    st.counters["entries"] = static_cast<double>(entries);
    report(st, in);
}

void theirs_lookups(benchmark::State& st) {
    const Input& in = input(Source::Cookie, static_cast<std::size_t>(st.range(0)));
    static const std::string empty;
    Request req(empty, in.text);
    for (auto _ : st) {
        cgicc::Cgicc cgi(&req);
        const auto& cookies = cgi.getEnvironment().getCookieList();
        for (const char* name : kPageCookies) {
            for (const cgicc::HTTPCookie& c : cookies) {
                if (c.getName() == name) {
                    benchmark::DoNotOptimize(c.getValue());
                    break;
                }
            }
        }
    }
    report(st, in);
}
#endif

// Keeps the time per iteration of every plain run (or the median of
// repetitions) and prints the goal figures after the usual report.
class Summary : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.report_big_o || r.report_rms) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            double seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            times_[r.run_name.function_name][std::stoull(r.run_name.args)] = seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Print() const {
        std::printf("\nSummary (seconds per INITCGI; ratio = time at 10x the input / time at the input)\n");
        for (const char* family : {"form/ours", "cookie/ours", "cookie-lookups/ours", "form/cgicc", "cookie/cgicc",
                                   "cookie-lookups/cgicc"}) {
            auto it = times_.find(family);
            if (it == times_.end()) continue;
            std::printf("%-20s", family);
            double prev = 0, worst = 0;
            for (auto [size, t] : it->second) {
                std::printf("  %zu B: %.3g s", size, t);
                if (prev > 0 && t / prev > worst) worst = t / prev;
                prev = t;
            }
            std::printf("\n%-20s  worst 10x-input time ratio: %.2f\n", "", worst);
        }
        for (const char* src : {"form", "cookie", "cookie-lookups"}) {
            auto a = times_.find(std::string(src) + "/ours");
            auto b = times_.find(std::string(src) + "/cgicc");
            if (a == times_.end() || b == times_.end()) continue;
            double slowest = 1e300;
            for (auto [size, t] : a->second) {
                auto o = b->second.find(size);
                if (o != b->second.end() && o->second / t < slowest) slowest = o->second / t;
            }
            std::printf("%-14s smallest speed-up over cgicc: %.2fx\n", src, slowest);
        }
    }

private:
    std::map<std::string, std::map<std::size_t, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Memory stays with the process between iterations, for both libraries:
    // the loops measure decoding, not the kernel handing out fresh pages
    // (the whole-process figures of scripts/bench include those).
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    auto shape = [](benchmark::internal::Benchmark* b, int64_t lo, int64_t hi) {
        b->RangeMultiplier(10)->Range(lo, hi)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
    };
    auto add = [&](const char* name, void (*fn)(benchmark::State&, Source), Source src, int64_t lo, int64_t hi) {
        shape(benchmark::RegisterBenchmark(name, fn, src), lo, hi);
    };
    add("form/ours", ours, Source::Form, 1000, 10000000);
    add("cookie/ours", ours, Source::Cookie, 100, 1000000);
    shape(benchmark::RegisterBenchmark("cookie-lookups/ours", ours_lookups), 100, 1000000);
#ifdef BENCH_WITH_CGICC
    add("form/cgicc", theirs, Source::Form, 1000, 10000000);
    add("cookie/cgicc", theirs, Source::Cookie, 100, 1000000);
    shape(benchmark::RegisterBenchmark("cookie-lookups/cgicc", theirs_lookups), 100, 1000000);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    summary.Print();
    benchmark::Shutdown();
    return 0;
}
