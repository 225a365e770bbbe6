// INITCGI's decoding on generated input, and GNU cgicc's form and cookie
// parsing on the same input in the same run.
//
//   decode_bench [--linear_rounds=N] [Google Benchmark flags]
//
// Form data comes through QUERY_STRING of a GET request, placed in the
// environment before timing starts, so the loop measures decoding and not a
// copy of the request; cgicc gets the same bytes from its input object. Each
// input has escapes, "+" blanks and duplicate names. "ours" is INITCGI and the
// list of every pair (the whole table); "cookie-lookups" is what the cookie
// page asks of a header: its five names, none of them in the input.
// multipart/form-data POST bodies (tests/support/multipart_bodies.h) come on
// standard input, an in-memory file rewound before each request: one file
// beside a text field, 1,000 text fields, and a file that is one
// near-boundary after another. "ours" is INITCGI, the whole form table and
// every file; cgicc gets the same body from its input object; the floor reads
// the body into memory and decodes nothing. A run whose decoding misses a
// byte of the files or a field stops with an error.
// "form-all" and "multipart-*-all" keep every pair instead (FORMPAIRS, the
// WHATWG decoding with repeats); the summary gives their time over the
// first-wins table's, and over cgicc's, at every size.
// After the usual report a summary prints the figures the goals are stated in;
// the speed-up over cgicc and the growth with ten times the input are measured
// there again in alternating rounds (N of them, 11 by default, 0 for none).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>

#include "cgi/request/decode.h"
#include "cgi/request/fields.h"
#include "support/multipart_bodies.h"

#ifdef BENCH_WITH_CGICC
#include <cgicc/CgiEnvironment.h>
#include <cgicc/CgiInput.h>
#include <cgicc/Cgicc.h>
#endif

namespace {

struct Input {
    std::string text;
    std::size_t pairs = 0;
    std::string content_type;  // multipart bodies: CONTENT_TYPE
    std::size_t expect = 0;    // multipart bodies: file bytes plus fields, as a run must count them
};

void append_hex(std::string& s, std::size_t n) {
    char buf[20];
    int len = std::snprintf(buf, sizeof buf, "%zx", n);
    s.append(buf, static_cast<std::size_t>(len));
}

// Exactly `size` bytes of pairs joined by `sep`: names `prefix` and a hex
// number, every fifth name a repeat of an earlier one, the values in turn.
template <std::size_t N>
Input make_pairs(std::size_t size, std::string_view sep, char prefix, const char* const (&values)[N]) {
    Input in;
    in.text.reserve(size + 32);
    for (std::size_t i = 0; in.text.size() < size; ++i) {
        if (i) in.text += sep;
        in.text += prefix;
        append_hex(in.text, i % 5 == 4 ? i / 3 : i);
        in.text += '=';
        in.text += values[i % N];
        ++in.pairs;
    }
    in.text.resize(size);
    return in;
}

// Form data: pairs of about ten bytes, values with "+" and "%" escapes.
Input make_form(std::size_t size) {
    static const char* const values[] = {"1", "a+b", "%41", "z", "x%2Fy", ""};
    return make_pairs(size, "&", 'n', values);
}

// A cookie header: "; "-separated pairs, values with escapes.
Input make_cookie(std::size_t size) {
    static const char* const values[] = {"3", "hola+amigo%21", "A1B2", "%22q%22", "x"};
    return make_pairs(size, "; ", 'C', values);
}

enum class Source { Form, Cookie, File, Fields, Near };

Input make_multipart(Source src, std::size_t size) {
    multipart_bodies::Body b = src == Source::File     ? multipart_bodies::one_file(size)
                               : src == Source::Fields ? multipart_bodies::many_fields(size)
                                                       : multipart_bodies::near_boundaries(size);
    Input in;
    in.text = std::move(b.text);
    in.pairs = b.fields + b.files;
    in.content_type = std::move(b.content_type);
    in.expect = b.file_bytes + b.fields;
    return in;
}

const Input& input(Source src, std::size_t size) {
    static std::map<std::pair<Source, std::size_t>, Input> cache;
    auto key = std::make_pair(src, size);
    auto it = cache.find(key);
    if (it == cache.end()) {
        Input in = src == Source::Form     ? make_form(size)
                   : src == Source::Cookie ? make_cookie(size)
                                           : make_multipart(src, size);
        it = cache.emplace(key, std::move(in)).first;
    }
    return it->second;
}

// The environment entries of the request; putenv() keeps pointers to them.
std::string g_query_entry, g_cookie_entry;
char g_method_entry[] = "REQUEST_METHOD=GET";

void set_request(std::string_view query, std::string_view cookie) {
    unsetenv("QUERY_STRING");
    unsetenv("HTTP_COOKIE");
    unsetenv("CONTENT_TYPE");
    unsetenv("CONTENT_LENGTH");
    g_query_entry = "QUERY_STRING=" + std::string(query);
    g_cookie_entry = "HTTP_COOKIE=" + std::string(cookie);
    putenv(g_method_entry);
    putenv(g_query_entry.data());
    putenv(g_cookie_entry.data());
}

// One family of the benchmark: how to put an input in place (outside the
// timing) and what one request does with it.
struct Family {
    const char* name;
    Source src;
    void (*place)(const Input&);
    std::size_t (*once)();
    bool decodes = true;  // false for the floor, whose result is the bytes read
};

void place_form(const Input& in) { set_request(in.text, ""); }
void place_cookie(const Input& in) { set_request("", in.text); }

// A POST whose body is standard input: an in-memory file holding the body,
// rewound before each request.
std::string g_type_entry, g_length_entry;
char g_post_entry[] = "REQUEST_METHOD=POST";
std::size_t g_body_size = 0;

void place_multipart(const Input& in) {
    set_request("", "");
    g_type_entry = "CONTENT_TYPE=" + in.content_type;
    g_length_entry = "CONTENT_LENGTH=" + std::to_string(in.text.size());
    putenv(g_post_entry);
    putenv(g_type_entry.data());
    putenv(g_length_entry.data());
    g_body_size = in.text.size();
    int fd = memfd_create("body", 0);
    std::size_t done = 0;
    while (fd >= 0 && done < in.text.size()) {
        ssize_t n = pwrite(fd, in.text.data() + done, in.text.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (fd < 0 || done != in.text.size() || dup2(fd, 0) < 0) {
        std::perror("decode_bench: the body as standard input");
        std::exit(1);
    }
    close(fd);
}

// The names the cookie page asks for, absent ones included.
const char* const kPageCookies[] = {"CONTADOR", "VISTAS", "fendur", "ASPSESSIONID", "HPID"};

// The whole table: INITCGI, then the list of every decoded pair (lookups
// alone may never need it; see the lookups below).
std::size_t ours_form() {
    cgi::INITCGI("bench@example.org");
    return cgi::FORMTABLE().size();
}
std::size_t ours_cookie() {
    cgi::INITCGI("bench@example.org");
    return cgi::COOKIETABLE().size();
}
// What the cookie page does with a cookie header: INITCGI and five lookups.
std::size_t ours_lookups() {
    cgi::INITCGI("bench@example.org");
    std::size_t found = 0;
    for (const char* name : kPageCookies) found += cgi::GETCOOKIEVALUE(name).size();
    return found;
}
// A multipart POST: INITCGI, the whole form table and every file; counts the
// files' bytes and the parts without a file name.
std::size_t ours_multipart() {
    lseek(0, 0, SEEK_SET);
    cgi::INITCGI("bench@example.org");
    std::span<const cgi::FormFile> files = cgi::FORMFILES();
    std::size_t count = cgi::FORMTABLE().size() - files.size();  // the table holds every named part
    for (const cgi::FormFile& f : files) count += f.content.size();
    return count;
}
// Every pair kept: INITCGI, then FORMPAIRS (for a POST the body's pairs and
// the query's, each name's repeats chained).
std::size_t ours_form_all() {
    cgi::INITCGI("bench@example.org");
    return cgi::FORMPAIRS().size();
}
// The same for a multipart POST, counted as ours_multipart counts: the parts
// without a file name and the files' bytes.
std::size_t ours_multipart_all() {
    lseek(0, 0, SEEK_SET);
    cgi::INITCGI("bench@example.org");
    std::span<const cgi::FormFile> files = cgi::FORMFILES();
    std::size_t count = cgi::FORMPAIRS().size() - files.size();
    for (const cgi::FormFile& f : files) count += f.content.size();
    return count;
}
// The floor of a multipart POST: the body read into memory (a buffer kept
// from run to run), nothing decoded. Any decoder pays this first.
std::size_t read_body() {
    static std::string body;
    body.resize(g_body_size);
    lseek(0, 0, SEEK_SET);
    std::size_t have = 0;
    while (have < body.size()) {
        ssize_t n = read(0, body.data() + have, body.size() - have);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    return have;
}

#ifdef BENCH_WITH_CGICC
// Hands cgicc the request without touching the process environment.
class Request : public cgicc::CgiInput {
public:
    void set(const Input& in, Source src) {
        query_ = src == Source::Form ? in.text : std::string();
        cookie_ = src == Source::Cookie ? in.text : std::string();
        bool post = src != Source::Form && src != Source::Cookie;
        body_ = post ? std::string_view(in.text) : std::string_view();
        type_ = post ? in.content_type : std::string();
        length_ = post ? std::to_string(in.text.size()) : std::string();
        read_ = 0;
    }
    // The body from its start again, for the next request.
    void rewind() { read_ = 0; }
    size_t read(char* data, size_t length) override {
        size_t n = std::min(length, body_.size() - read_);
        std::copy_n(body_.data() + read_, n, data);
        read_ += n;
        return n;
    }
    std::string getenv(const char* name) override {
        std::string_view n(name);
        if (n == "REQUEST_METHOD") return body_.empty() ? "GET" : "POST";
        if (n == "QUERY_STRING") return query_;
        if (n == "HTTP_COOKIE") return cookie_;
        if (n == "CONTENT_TYPE") return type_;
        if (n == "CONTENT_LENGTH") return length_;
        return {};
    }

private:
    std::string query_, cookie_, type_, length_;
    std::string_view body_;
    size_t read_ = 0;
};

Request g_request;

void place_theirs_form(const Input& in) { g_request.set(in, Source::Form); }
void place_theirs_cookie(const Input& in) { g_request.set(in, Source::Cookie); }
void place_theirs_file(const Input& in) { g_request.set(in, Source::File); }

std::size_t theirs_form() { return cgicc::Cgicc(&g_request).getElements().size(); }
std::size_t theirs_cookie() { return cgicc::Cgicc(&g_request).getEnvironment().getCookieList().size(); }
std::size_t theirs_lookups() {
    cgicc::Cgicc cgi(&g_request);
    const auto& cookies = cgi.getEnvironment().getCookieList();
    std::size_t found = 0;
    for (const char* name : kPageCookies) {
        for (const cgicc::HTTPCookie& c : cookies) {
            if (c.getName() == name) {
                found += c.getValue().size();
                break;
            }
        }
    }
    return found;
}
// cgicc keeps the parts without a file name as elements and the others as files.
std::size_t theirs_multipart() {
    g_request.rewind();
    cgicc::Cgicc cgi(&g_request);
    std::size_t count = cgi.getElements().size();
    for (const cgicc::FormFile& f : cgi.getFiles()) count += f.getDataLength();
    return count;
}
#endif

struct Sizes {
    int64_t lo, hi;
};
constexpr Sizes kFormSizes{1000, 10000000}, kCookieSizes{100, 1000000}, kMultipartSizes{100000, 10000000};

Sizes sizes_of(Source src) {
    return src == Source::Form ? kFormSizes : src == Source::Cookie ? kCookieSizes : kMultipartSizes;
}

const Family kFamilies[] = {
    {"form/ours", Source::Form, place_form, ours_form},
    {"cookie/ours", Source::Cookie, place_cookie, ours_cookie},
    {"cookie-lookups/ours", Source::Cookie, place_cookie, ours_lookups},
    {"multipart-file/ours", Source::File, place_multipart, ours_multipart},
    {"multipart-fields/ours", Source::Fields, place_multipart, ours_multipart},
    {"multipart-near/ours", Source::Near, place_multipart, ours_multipart},
    {"multipart-read/floor", Source::File, place_multipart, read_body, false},
    {"form-all/ours", Source::Form, place_form, ours_form_all},
    {"multipart-file-all/ours", Source::File, place_multipart, ours_multipart_all},
    {"multipart-fields-all/ours", Source::Fields, place_multipart, ours_multipart_all},
#ifdef BENCH_WITH_CGICC
    {"form/cgicc", Source::Form, place_theirs_form, theirs_form},
    {"cookie/cgicc", Source::Cookie, place_theirs_cookie, theirs_cookie},
    {"cookie-lookups/cgicc", Source::Cookie, place_theirs_cookie, theirs_lookups},
    {"multipart-file/cgicc", Source::File, place_theirs_file, theirs_multipart},
    {"multipart-fields/cgicc", Source::Fields, place_theirs_file, theirs_multipart},
    {"multipart-near/cgicc", Source::Near, place_theirs_file, theirs_multipart},
#endif
};

bool g_wrong = false;  // a run decoded a body wrongly: the program then exits with status 1

void run(benchmark::State& st, const Family* f) {
    const Input& in = input(f->src, static_cast<std::size_t>(st.range(0)));
    f->place(in);
    std::size_t result = f->once();  // warm-up: the memory a run needs, once
    if (f->decodes && in.expect && result != in.expect) {
        g_wrong = true;
        st.SkipWithError(("decoded " + std::to_string(result) + ", expected " + std::to_string(in.expect) +
                          " (file bytes plus fields)")
                             .c_str());
        return;
    }
    for (auto _ : st) {
        result = f->once();
        benchmark::DoNotOptimize(result);
    }
    st.counters["result"] = static_cast<double>(result);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.text.size()));
    st.SetComplexityN(static_cast<int64_t>(in.text.size()));
    st.counters["pairs/s"] =
        benchmark::Counter(static_cast<double>(in.pairs), benchmark::Counter::kIsIterationInvariantRate);
}

// Seconds per request of `f` on `in`, from a batch of `count` requests.
double batch(const Family& f, const Input& in, int count) {
    f.place(in);
    benchmark::DoNotOptimize(f.once());  // the memory a run needs, once
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) benchmark::DoNotOptimize(f.once());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / count;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Ten times the input against the input, in alternation: each round times a
// batch of requests at one size and then at ten times that size, so that a
// change in the machine's speed during the run (a shared machine has them,
// lasting seconds) reaches both; the figure is the median of the rounds'
// ratios. Batches last about 20 ms, and at least one request.
struct Step {
    std::size_t size;
    double ratio;
};
std::vector<Step> linearity(const Family& f, Sizes sizes, int rounds) {
    std::vector<Step> steps;
    for (int64_t s = sizes.lo; s < sizes.hi; s *= 10) {
        const Input& small = input(f.src, static_cast<std::size_t>(s));
        const Input& large = input(f.src, static_cast<std::size_t>(s * 10));
        double probe = batch(f, large, 1);
        int large_count = std::max(1, static_cast<int>(0.02 / probe));
        int small_count = large_count * 10;
        std::vector<double> ratios;
        for (int r = 0; r < rounds; ++r) {
            double a = batch(f, small, small_count);
            double b = batch(f, large, large_count);
            ratios.push_back(b / a);
        }
        steps.push_back({static_cast<std::size_t>(s), median(ratios)});
    }
    return steps;
}

// cgicc's time over ours on one input, in alternation as above: each round
// times a batch of ours and then one of cgicc's, of the same count.
double speed_up(const Family& ours, const Family& theirs, const Input& in, int rounds) {
    double probe = std::max(batch(ours, in, 1), batch(theirs, in, 1));
    int count = std::max(1, static_cast<int>(0.02 / probe));
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        double a = batch(ours, in, count);
        double b = batch(theirs, in, count);
        ratios.push_back(b / a);
    }
    return median(ratios);
}

// Keeps the time per iteration of every plain run (or the median of
// repetitions) and prints the goal figures after the usual report.
class Summary : public benchmark::ConsoleReporter {
public:
    explicit Summary(bool color) : ConsoleReporter(color ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.report_big_o || r.report_rms) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            double seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            times_[r.run_name.function_name][std::stoull(r.run_name.args)] = seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Print(int rounds) const {
        std::printf("\nSummary (seconds per request, from the runs above)\n");
        for (const Family& f : kFamilies) {
            auto it = times_.find(f.name);
            if (it == times_.end()) continue;
            std::printf("%-24s", f.name);
            for (auto [size, t] : it->second) std::printf("  %zu B: %.3g s", size, t);
            std::printf("\n");
        }
        for (const char* src : {"form", "cookie", "cookie-lookups", "multipart-file", "multipart-fields",
                                "multipart-near", "form-all", "multipart-file-all", "multipart-fields-all"}) {
            std::string_view peer(src);
            if (peer.ends_with("-all")) peer.remove_suffix(4);
            auto a = times_.find(std::string(src) + "/ours");
            auto b = times_.find(std::string(peer) + "/cgicc");
            if (a == times_.end() || b == times_.end()) continue;
            double slowest = 1e300;
            for (auto [size, t] : a->second) {
                auto o = b->second.find(size);
                if (o != b->second.end() && o->second / t < slowest) slowest = o->second / t;
            }
            std::printf("%-16s smallest speed-up over cgicc: %.2fx\n", src, slowest);
        }
        if (rounds < 1) return;
        std::printf("\nSpeed-up over cgicc: cgicc's time over ours, median of %d alternating rounds\n", rounds);
        for (const Family& f : kFamilies) {
            std::string_view name(f.name);
            if (!name.ends_with("/ours") || times_.find(f.name) == times_.end()) continue;
            std::string source(name.substr(0, name.size() - 5));
            // cgicc keeps every pair: the peer of "form-all" is "form/cgicc".
            std::string peer = source.ends_with("-all") ? source.substr(0, source.size() - 4) : source;
            const Family* theirs = nullptr;
            for (const Family& o : kFamilies)
                if (o.name == peer + "/cgicc") theirs = &o;
            if (!theirs || times_.find(theirs->name) == times_.end()) continue;
            double smallest = 1e300;
            std::printf("%-24s", source.c_str());
            for (auto [size, t] : times_.find(f.name)->second) {
                double ratio = speed_up(f, *theirs, input(f.src, size), rounds);
                std::printf("  %zu B: %.2f", size, ratio);
                smallest = std::min(smallest, ratio);
            }
            std::printf("\n%-24s  smallest: %.2f\n", "", smallest);
        }
        std::printf("\nEvery pair kept over the first pair of each name: time ratio, median of %d alternating rounds\n",
                    rounds);
        for (const Family& f : kFamilies) {
            std::string_view name(f.name);
            if (!name.ends_with("-all/ours") || times_.find(f.name) == times_.end()) continue;
            std::string first = std::string(name.substr(0, name.size() - 9)) + "/ours";
            const Family* first_wins = nullptr;
            for (const Family& o : kFamilies)
                if (o.name == first) first_wins = &o;
            if (!first_wins || times_.find(first_wins->name) == times_.end()) continue;
            double worst = 0;
            std::printf("%-24s", f.name);
            for (auto [size, t] : times_.find(f.name)->second) {
                double ratio = speed_up(*first_wins, f, input(f.src, size), rounds);
                std::printf("  %zu B: %.2f", size, ratio);
                worst = std::max(worst, ratio);
            }
            std::printf("\n%-24s  worst: %.2f\n", "", worst);
        }
        std::printf("\nTen times the input: time ratio, median of %d alternating rounds\n", rounds);
        for (const Family& f : kFamilies) {
            if (times_.find(f.name) == times_.end()) continue;  // filtered out
            Sizes sizes = sizes_of(f.src);
            double worst = 0;
            std::printf("%-24s", f.name);
            for (Step step : linearity(f, sizes, rounds)) {
                std::printf("  %zu B: %.2f", step.size, step.ratio);
                worst = std::max(worst, step.ratio);
            }
            std::printf("\n%-24s  worst: %.2f\n", "", worst);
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
    // --linear_rounds=N: rounds of the alternating linearity measurement
    // (0 leaves it out); taken out before Google Benchmark reads the flags.
    int rounds = 11;
    // The report is ours, so it follows --benchmark_color itself.
    bool color = isatty(1);
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::string_view a(argv[i]);
        if (a.starts_with("--benchmark_color="))
            color = a.substr(a.find('=') + 1) != "false" && a.substr(a.find('=') + 1) != "0";
        if (a.starts_with("--linear_rounds="))
            rounds = std::atoi(argv[i] + a.find('=') + 1);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    for (const Family& f : kFamilies) {
        Sizes sizes = sizes_of(f.src);
        benchmark::RegisterBenchmark(f.name, run, &f)
            ->RangeMultiplier(10)
            ->Range(sizes.lo, sizes.hi)
            ->Complexity(benchmark::oN)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Summary summary(color);
    benchmark::RunSpecifiedBenchmarks(&summary);
    summary.Print(rounds);
    benchmark::Shutdown();
    return g_wrong ? 1 : 0;
}
