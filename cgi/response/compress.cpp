#include "cgi/response/compress.h"

#include <malloc.h>

#include <cstdlib>
#include <utility>

#include "cgi/failure/failure_internal.h"
#include "cgi/ground/os.h"
#include "cgi/ground/trace_internal.h"
#include "cgi/response/validate_internal.h"

#ifdef CGI_WITH_ZLIB
#include <zlib.h>
#endif
#ifdef CGI_WITH_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef CGI_WITH_BROTLI
#include <brotli/encode.h>
#endif
#ifdef CGI_WITH_ZSTD
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createCCtx_advanced: the coder's memory through our own routines
#include <zstd.h>
#endif

namespace cgi {
namespace {

constexpr std::size_t kChunk = 16384;

// A coder that cannot start or go on lacks memory: the library's end for that.
[[noreturn]] void no_memory() { UNRECOVERABLE(9101, "Memory exhausted"); }

// The coders' own memory: their windows and tables hold the page's bytes, so
// each block is zeroed before it goes back.
[[maybe_unused]] void* coder_alloc(void*, std::size_t n) { return std::malloc(n == 0 ? 1 : n); }
[[maybe_unused]] void coder_free(void*, void* p) {
    if (p == nullptr) return;
    os::wipe(p, ::malloc_usable_size(p));
    std::free(p);
}

// Makes `out` `n` bytes long; a block it outgrows holds coded bytes of the
// page, and is zeroed before it goes back.
[[maybe_unused]] void grow(std::string& out, std::size_t n) {
    os::reserve_wiped(out, n);
    out.resize(n);
}

#ifdef CGI_WITH_ZLIB
// gzip (RFC 1952) through zlib's deflate: window bits 15 + 16 write the gzip wrapper.
void* gz_open(int level) {
    auto* z = new z_stream{};
    z->zalloc = [](voidpf, uInt items, uInt size) -> voidpf {
        return coder_alloc(nullptr, static_cast<std::size_t>(items) * size);
    };
    z->zfree = [](voidpf, voidpf p) { coder_free(nullptr, p); };
    if (deflateInit2(z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete z;
        no_memory();
    }
    return z;
}
void gz_put(void* state, std::string_view in, int mode, std::string& out) {
    auto* z = static_cast<z_stream*>(state);
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z->avail_in = static_cast<uInt>(in.size());
    int flush = mode == 0 ? Z_NO_FLUSH : mode == 1 ? Z_SYNC_FLUSH : Z_FINISH;
    do {
        std::size_t at = out.size();
        grow(out, at + kChunk);
        z->next_out = reinterpret_cast<Bytef*>(out.data() + at);
        z->avail_out = kChunk;
        (void)deflate(z, flush);
        out.resize(at + kChunk - z->avail_out);
    } while (z->avail_out == 0 || z->avail_in > 0);
}
void gz_close(void* state) {
    auto* z = static_cast<z_stream*>(state);
    deflateEnd(z);
    delete z;
}
#ifdef CGI_WITH_LIBDEFLATE
// A body held whole goes through libdeflate in one call: at the same level it
// is faster than zlib and its output no larger on the measured 50 KB page
// (bench/compress.cpp). Streams stay with zlib, which libdeflate cannot do.
std::string gz_whole(std::string_view in, int level) {
    static const bool kAllocator = [] {
        libdeflate_set_memory_allocator([](std::size_t n) { return coder_alloc(nullptr, n); },
                                        [](void* p) { coder_free(nullptr, p); });
        return true;
    }();
    (void)kAllocator;
    libdeflate_compressor* c = libdeflate_alloc_compressor(level < 0 || level > 12 ? 6 : level);
    if (!c) no_memory();
    std::string out(libdeflate_gzip_compress_bound(c, in.size()), '\0');
    std::size_t n = libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    out.resize(n);
    return out;
}
const held::Codec kGzip = {"gzip", "gz", gz_open, gz_put, gz_close, gz_whole};
#else
const held::Codec kGzip = {"gzip", "gz", gz_open, gz_put, gz_close, nullptr};
#endif
#endif

#ifdef CGI_WITH_BROTLI
// br (RFC 7932) through brotli's encoder; a 256 KiB window bounds its memory.
void* br_open(int level) {
    BrotliEncoderState* s = BrotliEncoderCreateInstance(coder_alloc, coder_free, nullptr);
    if (!s) no_memory();
    BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(level));
    BrotliEncoderSetParameter(s, BROTLI_PARAM_LGWIN, 18);
    return s;
}
void br_put(void* state, std::string_view in, int mode, std::string& out) {
    auto* s = static_cast<BrotliEncoderState*>(state);
    auto op = mode == 0 ? BROTLI_OPERATION_PROCESS : mode == 1 ? BROTLI_OPERATION_FLUSH : BROTLI_OPERATION_FINISH;
    std::size_t avail_in = in.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
    do {
        std::size_t at = out.size();
        grow(out, at + kChunk);
        std::size_t avail_out = kChunk;
        auto* next_out = reinterpret_cast<uint8_t*>(out.data() + at);
        if (!BrotliEncoderCompressStream(s, op, &avail_in, &next_in, &avail_out, &next_out, nullptr)) no_memory();
        out.resize(at + kChunk - avail_out);
    } while (avail_in > 0 || BrotliEncoderHasMoreOutput(s) || (mode == 2 && !BrotliEncoderIsFinished(s)));
}
void br_close(void* state) { BrotliEncoderDestroyInstance(static_cast<BrotliEncoderState*>(state)); }
const held::Codec kBrotli = {"br", "br", br_open, br_put, br_close, nullptr};
#endif

#ifdef CGI_WITH_ZSTD
// zstd (RFC 8878) through libzstd's streaming compressor.
void* zs_open(int level) {
    ZSTD_CCtx* c = ZSTD_createCCtx_advanced(ZSTD_customMem{coder_alloc, coder_free, nullptr});
    if (!c) no_memory();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    return c;
}
void zs_put(void* state, std::string_view in, int mode, std::string& out) {
    auto* c = static_cast<ZSTD_CCtx*>(state);
    ZSTD_inBuffer ib = {in.data(), in.size(), 0};
    auto op = mode == 0 ? ZSTD_e_continue : mode == 1 ? ZSTD_e_flush : ZSTD_e_end;
    std::size_t remaining;
    do {
        std::size_t at = out.size();
        grow(out, at + kChunk);
        ZSTD_outBuffer ob = {out.data() + at, kChunk, 0};
        remaining = ZSTD_compressStream2(c, &ob, &ib, op);
        if (ZSTD_isError(remaining)) no_memory();
        out.resize(at + ob.pos);
    } while (ib.pos < ib.size || (mode != 0 && remaining != 0));
}
void zs_close(void* state) { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(state)); }
const held::Codec kZstd = {"zstd", "zst", zs_open, zs_put, zs_close, nullptr};
#endif

// The codecs this build links, with the level each takes from `how`.
struct Linked {
    const held::Codec* codec;
    int Compression::*level;
};
constexpr Linked kLinked[] = {
#ifdef CGI_WITH_ZLIB
    {&kGzip, &Compression::gzip_level},
#endif
#ifdef CGI_WITH_BROTLI
    {&kBrotli, &Compression::br_level},
#endif
#ifdef CGI_WITH_ZSTD
    {&kZstd, &Compression::zstd_level},
#endif
    {nullptr, nullptr}};

}  // namespace

void COMPRESS(const Compression& how, Site at) {
    CGI_BUILTIN("COMPRESS", at);
    held::Settings s;
    for (const std::string& name : how.codings)
        for (const Linked& l : kLinked)
            if (l.codec && l.codec->name == name) {
                s.codecs.push_back(l.codec);
                s.levels.push_back(how.*(l.level));
            }
    s.min_size = how.min_size;
    s.types = how.types;
    held::compress(std::move(s), "COMPRESS");
}

std::vector<std::string_view> CODINGS() {
    std::vector<std::string_view> out;
    for (const Linked& l : kLinked)
        if (l.codec) out.push_back(l.codec->name);
    return out;
}

}  // namespace cgi
