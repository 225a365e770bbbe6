#include "cgi/decode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <sys/auxv.h>

#include "cgi/decode_internal.h"
#include "cgi/platform.h"

#ifndef CGI_PLACEHOLDER_CONTACT
#define CGI_PLACEHOLDER_CONTACT "webmaster@example.org"
#endif

namespace cgi {

std::string CFIRSTCHAR;

namespace {

// Seed for the name index, taken from the random bytes the kernel hands every
// new process, so a visitor cannot pick names that all land in one slot.
std::uint64_t hash_seed() {
    static const std::uint64_t seed = [] {
        std::uint64_t s = 0x9e3779b97f4a7c15ULL;
        if (const void* r = reinterpret_cast<const void*>(getauxval(AT_RANDOM))) {
            std::uint64_t v;
            std::memcpy(&v, r, sizeof v);
            s ^= v;
        }
        return s;
    }();
    return seed;
}

inline std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// Hash of a name as upper-cased, so that names equal ignoring ASCII case collide.
std::uint64_t hash_upper(std::string_view s) {
    std::uint64_t h = hash_seed() ^ (s.size() * 0x100000001b3ULL);
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // Upper-case eight bytes at once: clear bit 5 of each byte in a-z.
        std::uint64_t heptets = w & 0x7f7f7f7f7f7f7f7fULL;
        std::uint64_t ge_a = heptets + 0x1f1f1f1f1f1f1f1fULL;   // bit 7 set where b >= 'a'
        std::uint64_t gt_z = heptets + 0x0505050505050505ULL;   // bit 7 set where b > 'z'
        std::uint64_t lower = ge_a & ~gt_z & ~w & 0x8080808080808080ULL;
        w &= ~(lower >> 2);
        h = mix(h ^ w) + i;
    }
    std::uint64_t tail = 0;
    for (std::size_t k = 0; i < s.size(); ++i, ++k)
        tail |= std::uint64_t(bytes::upper(static_cast<unsigned char>(s[i]))) << (8 * k);
    return mix(h ^ tail ^ 0xa5);
}

// What operator new does when memory runs out: the new-handler runs (it may
// free memory and return, or end the process), or std::bad_alloc is thrown.
void out_of_memory() {
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
}

// Zeroed memory for `count` values of T, from calloc: large blocks come
// straight from the kernel as zero pages, so slots that are never used cost
// no memory.
template <class T>
T* zeroed(std::size_t count) {
    for (;;) {
        if (void* p = std::calloc(count, sizeof(T))) return static_cast<T*>(p);
        out_of_memory();
    }
}

struct FreeMemory {
    void operator()(void* p) const { std::free(p); }
};

// An ordered table of pairs, stored in one byte arena, with an open-addressing
// index on the upper-cased names beside it. The index keeps the duplicate test
// and the lookups constant-time; the order of the list is the table's order.
//
// The arena is sized once from the raw text (decoding never makes a text
// longer, and the pairs are disjoint pieces of it), so filling it never moves
// it. The index is sized up front for the pairs the text can hold, so it
// rarely grows. A slot is 32 bits: the entry number in the low bits (an index
// of 2^b slots holds fewer than 2^(b-1) entries) and, above it, bits of the
// name's hash that the home slot does not use, so a probe reads a name only
// when they agree; narrow slots halve the index, so more of it stays in the
// cache. A pair joins the index a few pairs after it was decoded, once the
// slot it will probe has been fetched. Pairs still join in their order, so the
// first pair of a name wins; a dropped pair leaves its bytes unused.
class Table {
public:
    void clear() {
        arena_.reset();
        used_ = 0;
        used_pairs_ = 0;
        pending_ = 0;
        std::vector<Entry>().swap(entries_);
        slots_.reset();
        bits_ = 0;
    }

    // Room for the pairs of a raw text of `raw_size` bytes, of which there are
    // at most `max_pairs`; each pair is written at fill() and then handed over
    // with add(); finish() ends.
    void prepare(std::size_t raw_size, std::size_t max_pairs) {
        if (raw_size > 0) arena_ = std::make_unique_for_overwrite<char[]>(raw_size);
        // Sized for pairs of eight bytes or more; a text of shorter pairs, all
        // with different names, grows the index as it goes.
        std::size_t expected = std::min(max_pairs, raw_size / 8);
        unsigned bits = 4;
        while (bits < kMaxBits && (std::size_t{1} << bits) < 2 * expected) ++bits;
        size_slots(bits);
        entries_.reserve(expected);
    }
    char* fill() { return arena_.get() + used_; }

    // Takes the pair whose name and value were just written at fill(), the
    // value right after the name; it joins the index unless a pair of that
    // name is already there.
    void add(std::size_t name_len, std::size_t value_len) {
        const char* name = fill();
        std::uint64_t hash = hash_upper(std::string_view(name, name_len));
        __builtin_prefetch(&slots_[home(hash)]);
        if (pending_ == kLag)
            join(ring_[used_pairs_ % kLag]);  // the oldest waiting pair
        else
            ++pending_;
        ring_[used_pairs_ % kLag] = {{{name, name_len}, {name + name_len, value_len}}, hash};
        ++used_pairs_;
        used_ += name_len + value_len;
    }

    // Lets every pair that add() took join the index.
    void finish() {
        for (std::size_t k = used_pairs_ - pending_; k < used_pairs_; ++k) join(ring_[k % kLag]);
        pending_ = 0;
    }

    // Value of the entry whose upper-cased name equals `key` upper-cased.
    std::string_view find(std::string_view key) const {
        std::uint64_t hash = hash_upper(key);
        std::uint32_t tag = tag_of(hash);
        for (std::size_t i = home(hash); slots_[i] != 0; i = next(i)) {
            if ((slots_[i] & tag_mask()) != tag) continue;
            const Entry& e = entries_[entry(slots_[i])];
            if (bytes::equal_upper(e.name, key)) return e.value;
        }
        return {};
    }

    std::span<const Entry> list() const { return entries_; }

private:
    static constexpr std::size_t kLag = 8;     // pairs decoded ahead of the index
    static constexpr unsigned kMaxBits = 32;   // 2^32 slots; 2^31 entries

    struct Pending {
        Entry pair;
        std::uint64_t hash;
    };

    void join(const Pending& p) {
        std::size_t i = home(p.hash);
        std::uint32_t tag = tag_of(p.hash);
        for (; slots_[i] != 0; i = next(i)) {
            if ((slots_[i] & tag_mask()) == tag && bytes::equal_upper(entries_[entry(slots_[i])].name, p.pair.name))
                return;
        }
        entries_.push_back(p.pair);
        slots_[i] = tag | static_cast<std::uint32_t>(entries_.size());
        if (entries_.size() * 2 > (std::size_t{1} << bits_)) grow();
    }

    // Doubles the index. The slots keep no whole hash, so every entry is
    // hashed again, in order: the names are read from left to right.
    void grow() {
        if (bits_ == kMaxBits) {
            // No slot can number another entry; such a table would not fit
            // in memory anyway, and freeing memory cannot help.
            out_of_memory();
            throw std::bad_alloc();
        }
        size_slots(bits_ + 1);
        for (std::size_t e = 0; e < entries_.size(); ++e) {
            std::uint64_t hash = hash_upper(entries_[e].name);
            std::size_t i = home(hash);
            while (slots_[i] != 0) i = next(i);
            slots_[i] = tag_of(hash) | static_cast<std::uint32_t>(e + 1);
        }
    }

    void size_slots(unsigned bits) {
        slots_.reset(zeroed<std::uint32_t>(std::size_t{1} << bits));
        bits_ = bits;
    }

    std::size_t home(std::uint64_t hash) const { return (hash >> 32) & ((std::size_t{1} << bits_) - 1); }
    std::size_t next(std::size_t i) const { return (i + 1) & ((std::size_t{1} << bits_) - 1); }
    std::uint32_t tag_mask() const { return bits_ >= 32 ? 0 : ~((std::uint32_t{1} << bits_) - 1); }
    std::uint32_t tag_of(std::uint64_t hash) const { return static_cast<std::uint32_t>(hash) & tag_mask(); }
    std::size_t entry(std::uint32_t slot) const { return (slot & ~tag_mask()) - 1; }

    std::unique_ptr<char[]> arena_;
    std::size_t used_ = 0;        // bytes of the arena written so far
    std::size_t used_pairs_ = 0;  // pairs add() took
    std::size_t pending_ = 0;     // of which still waiting to join the index
    Pending ring_[kLag];
    std::vector<Entry> entries_;
    std::unique_ptr<std::uint32_t[], FreeMemory> slots_;
    unsigned bits_ = 0;  // the index has 2^bits_ slots
};

std::optional<std::string> g_contact;

constexpr signed char kHex[256] = {
#define H16(x) x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x
    H16(-1), H16(-1), H16(-1),
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -1, -1, -1, -1, -1,
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    H16(-1),
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    H16(-1),
    H16(-1), H16(-1), H16(-1), H16(-1), H16(-1), H16(-1), H16(-1), H16(-1),
#undef H16
};

// The byte that HEX2DEC makes of the (at most two) bytes after a "%": the
// hexadecimal digits among them, others skipped without taking a place.
inline char escape_byte(const char* p, std::size_t n) {
    unsigned value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        int d = kHex[static_cast<unsigned char>(p[i])];
        if (d >= 0) value = value * 16 + static_cast<unsigned>(d);
    }
    return static_cast<char>(value & 0xff);
}

// Does any of the eight bytes of `w` equal '%' or '+'?
inline bool has_escape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    std::uint64_t p = w ^ (ones * '%'), q = w ^ (ones * '+');
    return (((p - ones) & ~p) | ((q - ones) & ~q)) & highs;
}

// The decoding of CLEAN, from [p, end) to `out`; returns the end of what it
// wrote, which is never more than end - p bytes. One pass from left to right:
// every "+" of the input is a blank, and a "%" with the (at most) two bytes
// after it becomes one byte; bytes that decoding produced are never looked at
// again. A "+" inside an escape counts as the blank it was turned into first,
// which is no hexadecimal digit either.
char* decode(char* out, const char* p, const char* end) {
    while (p < end) {
        // Runs without escapes are copied eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (has_escape(w)) break;
            std::memcpy(out, &w, 8);
            p += 8;
            out += 8;
        }
        if (p == end) break;
        char c = *p;
        if (c == '+') {
            *out++ = ' ';
            ++p;
        } else if (c == '%') {
            std::size_t n = static_cast<std::size_t>(end - p - 1);
            if (n > 2) n = 2;
            *out++ = escape_byte(p + 1, n);
            p += 1 + n;
        } else {
            *out++ = c;
            ++p;
        }
    }
    return out;
}

// CLEAN, appending its result to `out`.
void clean_into(std::string& out, std::string_view text, const Site& at) {
    CGI_ROUTINE("CLEAN", at);
    std::size_t old = out.size();
    out.resize(old + text.size());
    char* e = decode(out.data() + old, text.data(), text.data() + text.size());
    out.resize(static_cast<std::size_t>(e - out.data()));
}

inline std::size_t rtrim_len(const char* s, std::size_t n) {
    while (n > 0 && s[n - 1] == ' ') --n;
    return n;
}

// Removes trailing CR and LF bytes.
std::string_view strip_line_ends(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// First `c` in [p, end), or nullptr. Pairs are mostly short, so the first
// bytes are searched in line, eight at a time, before the library search.
inline const char* find_byte(const char* p, const char* end, char c) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const std::uint64_t pattern = ones * static_cast<unsigned char>(c);
    for (int k = 0; k < 4 && end - p >= 8; ++k, p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        w ^= pattern;
        if (std::uint64_t hit = (w - ones) & ~w & highs) return p + (__builtin_ctzll(hit) >> 3);
    }
    return static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(end - p)));
}

// At most how many pairs for_each_pair finds in `text`: each pair takes one
// "=" of its own, and all but the last end at a separator.
std::size_t max_pairs(std::string_view text, char sep) {
    std::size_t eq = 0, seps = 0;
    for (char c : text) {
        eq += c == '=';
        seps += c == sep;
    }
    return std::min(eq, seps + 1);
}

enum class Kind { Form, Cookie };

// Walks the pairs of `text` split at `sep`, in order, handing `fn` each raw
// name and raw value with their trailing blanks removed; `fn` returns false
// to stop the walk. After a pair that ends at a separator, the next pair
// starts right after that separator in the raw text. Returns how many bytes
// of the text the walk covered.
template <class Fn>
std::size_t for_each_pair(std::string_view text, char sep, Fn&& fn) {
    // Trailing blanks of the remaining text are the same for every pair: the
    // remaining text is always a tail of `text`.
    const char* const base = text.data();
    const std::size_t size = text.size();
    const std::size_t trimmed_end = rtrim_len(base, size);
    std::size_t pos = 0;
    while (pos < size) {
        const char* eq = find_byte(base + pos, base + size, '=');
        if (eq == nullptr) return size;
        std::size_t e = static_cast<std::size_t>(eq - base);
        std::string_view raw_name(base + pos, rtrim_len(base + pos, e - pos));
        const char* value = eq + 1;
        const char* s = find_byte(value, base + size, sep);
        std::string_view raw_value;
        if (s != nullptr) {
            raw_value = {value, rtrim_len(value, static_cast<std::size_t>(s - value))};
            pos = static_cast<std::size_t>(s - base) + 1;
        } else {
            raw_value = {value, e + 1 < trimmed_end ? trimmed_end - e - 1 : 0};
            pos = size;
        }
        if (!fn(raw_name, raw_value)) return pos;
    }
    return size;
}

// Finishes a raw name into `out` (room for raw.size() bytes) and returns its
// length: decoded, trailing blanks removed, and for a cookie also leading
// white space removed and upper-cased.
std::size_t finish_name(char* out, std::string_view raw, Kind kind) {
    std::size_t len =
        rtrim_len(out, static_cast<std::size_t>(decode(out, raw.data(), raw.data() + raw.size()) - out));
    if (kind == Kind::Cookie) {
        std::size_t drop = 0;
        while (drop < len && bytes::is_space(static_cast<unsigned char>(out[drop]))) ++drop;
        if (drop > 0) std::memmove(out, out + drop, len - drop);
        len -= drop;
        for (std::size_t i = 0; i < len; ++i)
            out[i] = static_cast<char>(bytes::upper(static_cast<unsigned char>(out[i])));
    }
    return len;
}

// Does the raw name, once finished, equal `key` ignoring ASCII case?
bool name_matches(std::string_view raw, std::string_view key, Kind kind) {
    // Finishing never makes a name longer.
    if (raw.size() < key.size()) return false;
    if (std::memchr(raw.data(), '%', raw.size()) == nullptr && std::memchr(raw.data(), '+', raw.size()) == nullptr) {
        // Nothing to decode: the name is the raw text, trimmed.
        if (kind == Kind::Cookie) raw = bytes::ltrim(raw);
        return bytes::equal_upper(raw, key);
    }
    char small[256];
    std::string large;
    char* buf = small;
    if (raw.size() > sizeof small) {
        large.resize(raw.size());
        buf = large.data();
    }
    return bytes::equal_upper(std::string_view(buf, finish_name(buf, raw, kind)), key);
}

// The decoded pairs of one request text (form data or cookie header).
//
// INITCGI only notes where the text is; the pairs are decoded as they are
// asked for. A lookup walks the raw text to the first pair of its name, which
// is the pair the table keeps, and decodes that value alone: a request that
// asks for a few names of a large text never pays for a table of all of them.
// Once a lookup could take the walks past four times the text, or the whole
// list is asked for, the table is built once and answers from then on. Form
// data of a GET request and the cookie header are read where they lie in the
// environment, which a CGI program leaves as the server made it; a POST body
// is kept here.
class Decoded {
public:
    void reset(std::string_view text, char sep, Kind kind) {
        table_.clear();
        owned_.clear();
        text_ = text;
        sep_ = sep;
        kind_ = kind;
        walked_ = 0;
        built_ = false;
        exists_ = true;
    }
    // As reset, on form data that is kept here (the POST body), without its
    // trailing line ends.
    void reset_owned(std::string text, char sep, Kind kind) {
        reset({}, sep, kind);
        owned_ = std::move(text);
        text_ = strip_line_ends(owned_);
    }

    // Value of the first pair whose finished name equals `key` (trailing
    // blanks already removed) ignoring ASCII case; empty when there is none.
    std::string value(std::string_view key) {
        if (!exists_) return {};
        // A lookup that could take the walks past kWalks times the text builds
        // the table instead: a few lookups never pay for it, many pay once.
        if (!built_ && walked_ + text_.size() > kWalks * text_.size()) build();
        if (built_) return std::string(table_.find(key));
        std::string out;
        walked_ += for_each_pair(text_, sep_, [&](std::string_view raw_name, std::string_view raw_value) {
            if (!name_matches(raw_name, key, kind_)) return true;
            out.resize(raw_value.size());
            out.resize(static_cast<std::size_t>(
                decode(out.data(), raw_value.data(), raw_value.data() + raw_value.size()) - out.data()));
            return false;
        });
        return out;
    }

    std::span<const Entry> list() {
        if (!exists_) return {};
        if (!built_) build();
        return table_.list();
    }

private:
    static constexpr std::size_t kWalks = 4;  // full walks of the text before the table

    // Decodes every pair straight into the table's arena; nothing in the
    // decoding can fail, so it opens no level of its own.
    void build() {
        table_.prepare(text_.size(), max_pairs(text_, sep_));
        for_each_pair(text_, sep_, [&](std::string_view raw_name, std::string_view raw_value) {
            char* name = table_.fill();
            std::size_t name_len = finish_name(name, raw_name, kind_);
            char* v = name + name_len;
            std::size_t value_len = static_cast<std::size_t>(
                decode(v, raw_value.data(), raw_value.data() + raw_value.size()) - v);
            table_.add(name_len, value_len);
            return true;
        });
        table_.finish();
        built_ = true;
    }

    Table table_;
    std::string owned_;
    std::string_view text_;
    char sep_ = '&';
    Kind kind_ = Kind::Form;
    std::size_t walked_ = 0;  // bytes that lookups walked
    bool built_ = false;
    bool exists_ = false;
};

Decoded g_form;
Decoded g_cookies;

}  // namespace

double content_length_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && bytes::is_space(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    double value = 0;
    bool point = false;
    int k = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        if (point)
            value += (c - '0') / std::pow(10.0, ++k);
        else
            value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    return value == 0 ? 0.0 : value;  // no negative zero
}

std::string READCGI(double length, Site at) {
    CGI_ROUTINE("READCGI", at);
    // The count is the truncated length taken as a signed 32-bit number.
    std::int32_t n = 0;
    if (std::fabs(length) < 9223372036854775808.0) {
        auto whole = static_cast<std::int64_t>(std::trunc(length));
        n = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole)));
    }
    if (n < 1) return {};
    return os::read_upto(0, static_cast<std::size_t>(n));
}

std::string CLEAN(std::string_view text, Site at) {
    std::string out;
    out.reserve(text.size());
    clean_into(out, text, at);
    return out;
}

double HEX2DEC(std::string_view text, Site at) {
    CGI_ROUTINE("HEX2DEC", at);
    std::string_view t = bytes::rtrim(text);
    double result = 0;
    int k = 0;
    for (std::size_t i = t.size(); i-- > 0;) {
        int d = kHex[static_cast<unsigned char>(t[i])];
        if (d < 0) continue;
        // A zero digit adds nothing; skipping it keeps 0 times an overflowed
        // power from turning the result into NaN.
        if (d > 0) result += d * std::pow(16.0, k);
        ++k;
    }
    return result;
}

void INITCGI(Arg contact, Site at) {
    CGI_ROUTINE("INITCGI", at);
    std::string_view address = contact ? *contact : std::string_view(CGI_PLACEHOLDER_CONTACT);
    if (g_contact)
        g_contact->assign(address);
    else
        g_contact.emplace(address);

    if (GETENV("REQUEST_METHOD").starts_with("POST"))
        g_form.reset_owned(READCGI(content_length_number(GETENV("CONTENT_LENGTH"))), '&', Kind::Form);
    else
        g_form.reset(strip_line_ends(GETENV("QUERY_STRING")), '&', Kind::Form);

    std::string_view cookies = strip_line_ends(GETENV("HTTP_COOKIE"));
    CFIRSTCHAR.assign(cookies.substr(0, 1));
    if (CFIRSTCHAR == ";") cookies.remove_prefix(1);
    g_cookies.reset(cookies, ';', Kind::Cookie);
}

std::string GETCGIVALUE(std::string_view name, Site at) {
    CGI_ROUTINE("GETCGIVALUE", at);
    return g_form.value(bytes::rtrim(name));
}

std::string GETCOOKIEVALUE(std::string_view name, Site at) {
    CGI_ROUTINE("GETCOOKIEVALUE", at);
    return g_cookies.value(bytes::rtrim(name));
}

std::optional<std::string_view> CONTACTADDRESS() {
    if (!g_contact) return std::nullopt;
    return std::string_view(*g_contact);
}

std::span<const Entry> FORMTABLE() { return g_form.list(); }
std::span<const Entry> COOKIETABLE() { return g_cookies.list(); }

}  // namespace cgi
