#include "cgi/request/table.h"

#include <algorithm>
#include <cstring>

#include <sys/random.h>

#include "cgi/failure/failure_internal.h"
#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/os.h"

namespace cgi {

namespace {

std::uint64_t mix(std::uint64_t h);

// Seed for the index, so that a visitor cannot pick names that all land in
// one slot. Not AT_RANDOM, whose first bytes glibc makes the stack canary and
// which a FastCGI process would keep for its whole life: a key drawn from
// getrandom when the process first hashes a name (a CGI that builds no table
// makes no call for it), and for each request (Table::reseed) a seed mixed
// from the key and the request's number, without a system call.
std::uint64_t draw() {
    std::uint64_t k = 0;
    if (getrandom(&k, sizeof k, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof k)) return k;
    // No entropy yet (early boot): an address, which address-space layout
    // randomisation makes hard for a visitor to guess.
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&k)) ^ 0x9e3779b97f4a7c15ULL;
}

CGI_START_STATE std::uint64_t g_key = 0;
CGI_START_STATE bool g_drawn = false;
CGI_START_STATE std::uint64_t g_requests = 0;  // INITCGI counts each request
CGI_START_STATE std::uint64_t g_seed = 0;
CGI_START_STATE bool g_seeded = false;  // g_seed is mixed for the current request

void seed() {
    if (!g_drawn) {
        g_key = draw();
        g_drawn = true;
    }
    g_seed = mix(mix(g_key + g_requests) ^ g_key);
    g_seeded = true;
}

std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

}  // namespace

std::uint64_t Table::hash_upper(std::string_view s) {
    if (!g_seeded) [[unlikely]]
        seed();
    std::uint64_t h = g_seed ^ (s.size() * 0x100000001b3ULL);
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) h = mix(h ^ scan::upper8(scan::load8(s.data() + i))) + i;
    std::uint64_t tail = 0;
    for (std::size_t k = 0; i < s.size(); ++i, ++k)
        tail |= std::uint64_t(bytes::upper(static_cast<unsigned char>(s[i]))) << (8 * k);
    return mix(h ^ tail ^ 0xa5);
}

void Table::reseed() {
    ++g_requests;
    g_seeded = false;
}

void Table::clear() {
    arena_.reset();
    used_ = 0;
    used_pairs_ = 0;
    pending_ = 0;
    std::vector<Entry>().swap(entries_);
    std::vector<Link>().swap(links_);
    slots_.reset();
    bits_ = 0;
}

void Table::wipe() {
    if (arena_) os::wipe(arena_.get(), used_);
    clear();
}

void Table::prepare(std::size_t raw_size, std::size_t max_pairs, Keep keep) {
    keep_ = keep;
    if (raw_size > 0) arena_ = std::make_unique_for_overwrite<char[]>(raw_size);
    // Sized for pairs of eight bytes or more; a text of shorter pairs, all
    // with different names, grows the index as it goes. A table of views, or
    // one that keeps every pair, is sized for the pairs it is told of.
    // With Keep::All every pair is kept, so `max_pairs` pairs will come.
    std::size_t expected = raw_size > 0 && keep == Keep::First ? std::min(max_pairs, raw_size / 8) : max_pairs;
    unsigned bits = 4;
    while (bits < kMaxBits && (std::size_t{1} << bits) < 2 * expected) ++bits;
    size_slots(bits);
    entries_.reserve(expected);
    if (keep == Keep::All) links_.reserve(expected);
}

void Table::finish() {
    for (std::size_t k = used_pairs_ - pending_; k < used_pairs_; ++k) join(ring_[k % kLag]);
    pending_ = 0;
}

// Doubles the index. The slots keep no whole hash, so every entry is hashed
// again, in order: the names are read from left to right.
void Table::grow() {
    // At the largest size no slot can number another entry; such a table
    // would not fit in memory anyway, and freeing memory cannot help.
    if (bits_ == kMaxBits) out_of_memory();
    size_slots(bits_ + 1);
    // With Keep::All only the first entry of each name is in the index.
    for (std::size_t e = 0; e < entries_.size(); ++e) {
        if (keep_ == Keep::All && links_[e].last == kNotFirst) continue;
        std::uint64_t hash = hash_upper(entries_[e].name);
        std::size_t i = home(hash);
        while (slots_[i] != 0) i = next(i);
        slots_[i] = tag_of(hash) | static_cast<std::uint32_t>(e + 1);
    }
}

void Table::size_slots(unsigned bits) {
    slots_.reset(static_cast<std::uint32_t*>(zeroed_memory(std::size_t{1} << bits, sizeof(std::uint32_t))));
    bits_ = bits;
}

}  // namespace cgi
