// Decoders of the content codings the library writes, so that a test reads a
// coded body back as the client would: gzip through zlib (inflate with the
// gzip wrapper), br through brotli's decoder, zstd through libzstd. A coding
// whose decoder was not found at build time answers std::nullopt, and the
// test skips, naming it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#ifdef CGI_TEST_ZLIB
#include <zlib.h>
#endif
#ifdef CGI_TEST_BROTLI
#include <brotli/decode.h>
#endif
#ifdef CGI_TEST_ZSTD
#include <zstd.h>
#endif

namespace testing_support {

// The decoded bytes; "" with `ok` false when the stream is corrupt or cut short.
struct Decoded {
    bool ok = false;
    std::string bytes;
};

inline std::optional<Decoded> decode(std::string_view coding, std::string_view in) {
    Decoded d;
    if (coding == "identity") return Decoded{true, std::string(in)};
#ifdef CGI_TEST_ZLIB
    if (coding == "gzip") {
        z_stream z{};
        if (inflateInit2(&z, 15 + 16) != Z_OK) return d;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        char buf[16384];
        int rc;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            rc = inflate(&z, Z_NO_FLUSH);
            d.bytes.append(buf, sizeof buf - z.avail_out);
        } while (rc == Z_OK);
        d.ok = rc == Z_STREAM_END && z.avail_in == 0;
        inflateEnd(&z);
        return d;
    }
#endif
#ifdef CGI_TEST_BROTLI
    if (coding == "br") {
        BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        std::size_t avail_in = in.size();
        const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
        BrotliDecoderResult rc;
        do {
            uint8_t buf[16384];
            std::size_t avail_out = sizeof buf;
            uint8_t* next_out = buf;
            rc = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
            d.bytes.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
        } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        d.ok = rc == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
        BrotliDecoderDestroyInstance(s);
        return d;
    }
#endif
#ifdef CGI_TEST_ZSTD
    if (coding == "zstd") {
        ZSTD_DCtx* c = ZSTD_createDCtx();
        ZSTD_inBuffer ib = {in.data(), in.size(), 0};
        std::size_t rc = 1;
        while (ib.pos < ib.size) {
            char buf[16384];
            ZSTD_outBuffer ob = {buf, sizeof buf, 0};
            rc = ZSTD_decompressStream(c, &ob, &ib);
            if (ZSTD_isError(rc)) break;
            d.bytes.append(buf, ob.pos);
        }
        d.ok = !ZSTD_isError(rc) && rc == 0;
        ZSTD_freeDCtx(c);
        return d;
    }
#endif
    return std::nullopt;
}

}  // namespace testing_support
