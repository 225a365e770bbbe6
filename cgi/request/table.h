// The name index of a decoded table: an ordered list of pairs, copied into one
// byte arena or held as views of a text the caller keeps (a multipart body),
// with an open-addressing index on the upper-cased names beside it. Names are
// compared ignoring ASCII case; the order of the list is the order in which
// pairs were added. Keep::First drops a pair whose name is already there (the
// first pair of a name wins); Keep::All keeps every pair and links the pairs
// of one name in order. The hash is keyed by a seed made anew for each
// request (reseed) from a key the process draws from getrandom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "cgi/ground/bytes.h"
#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/scan.h"

namespace cgi {

class Table {
public:
    enum class Keep { First, All };

    // Empties the table and frees its memory.
    void clear();
    // As clear, the decoded bytes first overwritten with zeros.
    void wipe();
    // Room for the pairs of a raw text of `raw_size` bytes, of which there are
    // at most `max_pairs`: decoding never makes a text longer, and the pairs are
    // disjoint pieces of it, so the arena never moves. A table of views only
    // (add_view) passes a raw size of 0. With Keep::All, `max_pairs` is the
    // number of pairs to come, not a bound.
    void prepare(std::size_t raw_size, std::size_t max_pairs, Keep keep = Keep::First);
    // Where the next pair's name, then its value, are to be written.
    char* fill();
    // Takes the pair just written at fill(): it joins the list unless the
    // table keeps the first of a name and one is there (visible after finish()).
    void add(std::size_t name_len, std::size_t value_len);
    // Takes a pair of views into bytes the caller keeps, as add() does.
    void add_view(std::string_view name, std::string_view value);
    // Lets every pair that add() took join the index.
    void finish();
    // Value of the first entry whose name equals `key` ignoring ASCII case; empty when none.
    std::string_view find(std::string_view key) const;
    // Hands `fn` the value of every entry whose name matches `key` (exactly,
    // or ignoring ASCII case), in order.
    template <class Fn>
    void each_value(std::string_view key, bool ignore_case, Fn&& fn) const;
    // The entries in order.
    std::span<const Entry> list() const { return entries_; }

    // Hash of a name as upper-cased: names equal ignoring ASCII case collide.
    static std::uint64_t hash_upper(std::string_view s);
    // A new seed for the hash, mixed at the next hash from the process's key
    // (getrandom, drawn at the first) and a count of the calls; a request's
    // tables are built after it.
    static void reseed();

private:
    static constexpr std::size_t kLag = 8;    // pairs decoded ahead of the index
    static constexpr unsigned kMaxBits = 32;  // 2^32 slots; 2^31 entries

    struct Pending {
        Entry pair;
        std::uint64_t hash;
    };
    struct FreeMemory {
        void operator()(void* p) const { std::free(p); }
    };

    void join(const Pending& p);
    void grow();
    void size_slots(unsigned bits);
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
    // Keep::All, for each entry: the next of its name (entry + 1; 0: none)
    // and, for the first of a name, the last of it (kNotFirst for the others).
    struct Link {
        std::uint32_t next;
        std::uint32_t last;
    };
    static constexpr std::uint32_t kNotFirst = ~std::uint32_t{0};
    std::vector<Link> links_;
    std::unique_ptr<std::uint32_t[], FreeMemory> slots_;
    unsigned bits_ = 0;  // the index has 2^bits_ slots
    Keep keep_ = Keep::First;
};

// ---------------------------------------------------------------------------
// Definitions, inline: they run once per pair of every request text.
//
// A slot is 32 bits: the entry number in the low bits (an index of 2^b slots
// holds fewer than 2^(b-1) entries) and, above it, bits of the name's hash
// that the home slot does not use, so a probe reads a name only when they
// agree; narrow slots halve the index, so more of it stays in the cache. A
// pair joins the index kLag pairs after it was added, once the slot it will
// probe has been fetched. Pairs still join in their order, so the first pair
// of a name wins; a dropped pair leaves its bytes unused in the arena. With
// Keep::All a slot numbers the first entry of a name, and later entries of
// that name hang from it in a chain (links_), appended at its end.

inline char* Table::fill() { return arena_.get() + used_; }

inline void Table::add(std::size_t name_len, std::size_t value_len) {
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

inline void Table::add_view(std::string_view name, std::string_view value) {
    std::uint64_t hash = hash_upper(name);
    __builtin_prefetch(&slots_[home(hash)]);
    if (pending_ == kLag)
        join(ring_[used_pairs_ % kLag]);
    else
        ++pending_;
    ring_[used_pairs_ % kLag] = {{name, value}, hash};
    ++used_pairs_;
}

inline void Table::join(const Pending& p) {
    std::size_t i = home(p.hash);
    std::uint32_t tag = tag_of(p.hash);
    for (; slots_[i] != 0; i = next(i)) {
        if ((slots_[i] & tag_mask()) == tag && bytes::equal_upper(entries_[entry(slots_[i])].name, p.pair.name)) {
            if (keep_ == Keep::First) return;
            // Another pair of a name already there: the end of its chain. The
            // index counts it too, so that its size follows the entries.
            std::size_t head = entry(slots_[i]);
            auto e = static_cast<std::uint32_t>(entries_.size());
            entries_.push_back(p.pair);
            links_.push_back({0, kNotFirst});
            links_[links_[head].last].next = e + 1;
            links_[head].last = e;
            if (entries_.size() * 2 > (std::size_t{1} << bits_)) grow();
            return;
        }
    }
    auto e = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(p.pair);
    if (keep_ == Keep::All) links_.push_back({0, e});
    slots_[i] = tag | (e + 1);
    if (entries_.size() * 2 > (std::size_t{1} << bits_)) grow();
}

template <class Fn>
void Table::each_value(std::string_view key, bool ignore_case, Fn&& fn) const {
    if (!slots_) return;
    std::uint64_t hash = hash_upper(key);
    std::uint32_t tag = tag_of(hash);
    for (std::size_t i = home(hash); slots_[i] != 0; i = next(i)) {
        if ((slots_[i] & tag_mask()) != tag) continue;
        std::size_t e = entry(slots_[i]);
        if (!bytes::equal_upper(entries_[e].name, key)) continue;
        // Every entry of the chain has a name equal to the key ignoring case.
        for (;;) {
            if (ignore_case || entries_[e].name == key) fn(entries_[e].value);
            if (keep_ == Keep::First || links_[e].next == 0) return;
            e = links_[e].next - 1;
        }
    }
}

inline std::string_view Table::find(std::string_view key) const {
    if (!slots_) return {};
    std::uint64_t hash = hash_upper(key);
    std::uint32_t tag = tag_of(hash);
    for (std::size_t i = home(hash); slots_[i] != 0; i = next(i)) {
        if ((slots_[i] & tag_mask()) != tag) continue;
        const Entry& e = entries_[entry(slots_[i])];
        if (bytes::equal_upper(e.name, key)) return e.value;
    }
    return {};
}

}  // namespace cgi
