// FastCGI 1.0 (responder) and SCGI 1 as the connection layer speaks them:
// each a table of what differs (cgi/io/connections_internal.h).

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cgi/ground/os.h"
#include "cgi/io/connections_internal.h"
#include "cgi/io/fcgi_records.h"
#include "cgi/io/scgi.h"

namespace cgi::conn {
namespace {

// A header block with an empty body, used when the program is refused before it wrote anything.
// SCGI sends it as it stands, FastCGI inside a stdout record.
constexpr std::string_view kRefusedPage = "Status: 500 Internal Server Error\r\nContent-type: text/plain\r\n\r\n";

// The bytes the refusal writer sends, composed when the request begins.
unsigned char g_err_header[8];
// A stdout header and the page, the empty stdout and stderr records, then the 16-byte end-request
// record.
unsigned char g_page[8 + kRefusedPage.size() + 8 + 8 + 16];
std::size_t g_page_size = 0;
unsigned char g_end[8 + 8 + 16];  // the ends of stdout, stderr and the request
std::size_t g_end_size = 0;

std::string g_reply;  // management answers and refusals of a second request, composed then sent

// Best effort: it returns without a report when the peer fails or stalls, so callers cannot tell
// whether everything went out.
void write_fully(int fd, const void* p, std::size_t n) {
    auto* b = static_cast<const unsigned char*>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, b, n);
        if (w < 0 && errno == EAGAIN) {
            pollfd q{fd, POLLOUT, 0};
            // The 5 seconds bound one wait, not the whole write: a peer that takes some bytes gets
            // the full time again.
            if (::poll(&q, 1, 5000) <= 0) return;
            continue;
        }
        if (w <= 0) return;
        b += w;
        n -= static_cast<std::size_t>(w);
    }
}

void append_header(std::string* out, unsigned char type, std::uint16_t id, std::size_t length) {
    unsigned char h[8];
    fcgi::put_header(h, type, id, length);
    out->append(reinterpret_cast<const char*>(h), sizeof h);
}

// --- FastCGI -----------------------------------------------------------------

void end_request_record(Conn& c, std::uint16_t id, unsigned char status) {
    fcgi::append_end_request(&g_reply, id, 0, status);
    reply_now(c, g_reply);
}

// Runs when an empty params record ends the stream. The body's length has to be known before stdin
// bytes are taken, so CONTENT_LENGTH is looked up here; the first one counts.
void params_complete(Conn& c) {
    c.params_done = true;
    static std::vector<fcgi::Pair> pairs;  // kept: no allocation per request
    pairs.clear();
    (void)fcgi::parse_pairs(c.params, &pairs);
    for (const fcgi::Pair& p : pairs)
        if (p.name == "CONTENT_LENGTH") {
            c.content_length = content_length(p.value);
            break;
        }
    // The views point into c.params, which changes with the next request; clear() drops them and
    // keeps the vector's storage.
    pairs.clear();
}

// Handles one FastCGI record; false when the connection must close.
bool on_record(Conn& c, const fcgi::Record& r) {
    // With another version the header layout is unknown, and so is where the next record starts.
    if (r.version != fcgi::kVersion) return false;
    // Management records are answered in whatever phase the connection is, and leave its request
    // untouched.
    if (r.id == 0) {
        if (r.type == fcgi::kGetValues)
            fcgi::append_get_values_result(&g_reply, r.content, g_settings.max_conns, g_settings.max_conns);
        else
            fcgi::append_unknown_type(&g_reply, r.type);
        reply_now(c, g_reply);
        return !c.dead;
    }
    // An answered request whose stdin has not ended (Draining) still owns its id, but is not open:
    // a new begin may follow it. In other phases c.id belongs to no current request, and its
    // records are passed over.
    bool open = c.phase == Phase::Receiving || c.phase == Phase::Ready || c.phase == Phase::Running;
    bool mine = (open || c.phase == Phase::Draining) && r.id == c.id;
    switch (r.type) {
        case fcgi::kBeginRequest: {
            fcgi::Begin b;
            if (!fcgi::parse_begin(r.content, &b)) return false;
            // A begin for another id is refused while the open request goes on; a repeated begin
            // for the same id is ignored.
            if (open) {
                // One request at a time on a connection.
                if (r.id != c.id) end_request_record(c, r.id, fcgi::kCantMpxConn);
                return !c.dead;
            }
            if (c.phase == Phase::Lingering) return true;
            if (b.role != fcgi::kResponder) {
                end_request_record(c, r.id, fcgi::kUnknownRole);
                if ((b.flags & fcgi::kKeepConn) == 0) return false;
                return !c.dead;
            }
            // A begin that arrives while Draining gets here too and ends the wait for the old
            // stdin. The reset comes first, as it would clear the id and the keep flag set below.
            reset_request(c);
            c.id = r.id;
            c.keep = (b.flags & fcgi::kKeepConn) != 0;
            c.phase = Phase::Receiving;
            number_request(c);
            return true;
        }
        case fcgi::kParams:
            // Params that come after the stream's end are ignored, so the content length already
            // read stays true to c.params.
            if (!open || !mine || c.params_done) return true;
            if (r.content.empty()) {
                params_complete(c);
                ready_if_complete(c);
                return true;
            }
            // Tested before the append, so c.params stays within kMaxParams; going past it closes
            // the connection without an answer.
            if (c.params.size() + r.content.size() > kMaxParams) return false;
            c.params.append(r.content);
            return true;
        case fcgi::kStdin:
            if (!mine) return true;
            // The answer is already out: the rest of the body is discarded, and the empty record
            // that ends it frees the connection for its next request.
            if (c.phase == Phase::Draining) {
                if (r.content.empty()) {
                    reset_request(c);
                    c.phase = Phase::Idle;
                }
                return true;
            }
            if (c.stdin_done) return true;
            if (r.content.empty()) {
                // Body bytes that come before the params have ended are dropped, as their expected
                // length is not known yet.
                c.stdin_done = true;
            } else if (c.params_done) {
                take_body(c, r.content);
            }
            // Asked after each stdin record, not just the last: a request may run before its stdin
            // has ended, and fastcgi_after then drains the rest.
            ready_if_complete(c);
            return true;
        case fcgi::kAbortRequest:
            if (!mine) return true;
            // The program is using the request's data, so nothing is reset under it; the flag
            // alone records the abort.
            if (c.phase == Phase::Running) {
                c.aborted = true;
                return true;
            }
            // The end-request record went out with the answer, so no second one is sent.
            if (c.phase == Phase::Draining) {
                reset_request(c);
                c.phase = Phase::Idle;
                return true;
            }
            // The request never ran; the server still gets an end-request record for it, with
            // application status 0.
            end_request_record(c, c.id, fcgi::kRequestComplete);
            if (!c.keep) return false;
            reset_request(c);
            c.phase = Phase::Idle;
            return !c.dead;
        case fcgi::kData:
        case fcgi::kEndRequest:
        case fcgi::kStdout:
        case fcgi::kStderr:
        case fcgi::kGetValuesResult:
        case fcgi::kUnknownType:
            return true;  // not the server's to send: ignored
        default:
            fcgi::append_unknown_type(&g_reply, r.type);
            reply_now(c, g_reply);
            return !c.dead;
    }
}

// Handles the whole records at the front of c.in and leaves a partial one for the next call. With
// a 16-byte begin record and 20 bytes of a 24-byte params record, 16 are consumed and 20 stay.
// False means that the connection must close.
bool fastcgi_parse(Conn& c) {
    std::size_t used = 0;
    bool ok = true;
    while (ok) {
        std::string_view left = std::string_view(c.in).substr(used);
        if (left.empty()) break;
        // The first byte is enough to refuse another protocol, without waiting for a full header.
        if (static_cast<unsigned char>(left[0]) != fcgi::kVersion) {
            ok = false;
            break;
        }
        fcgi::Parsed p = fcgi::parse_record(left);
        if (p.size == 0) break;
        used += p.size;
        ok = on_record(c, p.record);
        // A request that can run is served before the rest is parsed.
        if (c.phase == Phase::Ready) {
            // Tells fastcgi_after that c.in may still hold records to parse.
            c.pending = true;
            break;
        }
    }
    if (!ok || c.phase != Phase::Ready) c.pending = false;
    if (used > 0) {
        // Done after the loop because each record's content is a view into c.in. The wipe precedes
        // the erase, which only moves the remaining bytes down.
        os::wipe(c.in.data(), used);
        c.in.erase(0, used);
    }
    return ok;
}

// The pairs are views into c.params, valid until it changes.
void fastcgi_pairs(const Conn& c, std::vector<fcgi::Pair>* out) { (void)fcgi::parse_pairs(c.params, out); }

// Writes the header alone; the caller adds the `n` bytes. `n` must not be 0, as an empty stdout
// record ends the stream.
void fastcgi_frame(std::string* out, std::uint16_t id, std::size_t n) { append_header(out, fcgi::kStdout, id, n); }

void fastcgi_log(std::string* out, std::uint16_t id, std::string_view line) {
    append_header(out, fcgi::kStderr, id, line.size());
    out->append(line);
}

// Both streams end before the request does; stderr is closed only when something was sent on it.
void fastcgi_end(std::string* out, std::uint16_t id, bool err_sent) {
    append_header(out, fcgi::kStdout, id, 0);
    if (err_sent) append_header(out, fcgi::kStderr, id, 0);
    fcgi::append_end_request(out, id, 0, fcgi::kRequestComplete);
}

void fastcgi_answer(std::string* out, std::uint16_t id, std::string_view page) {
    // An empty page gets no record of its own: that would already be the end of stdout, which
    // fastcgi_end writes.
    if (!page.empty()) {
        append_header(out, fcgi::kStdout, id, page.size());
        out->append(page);
    }
    fastcgi_end(out, id, false);
}

void fastcgi_after(Conn& c) {
    // Saved first, since parsing the end of stdin below resets the request and its keep flag.
    const bool keep = c.keep;
    // What else arrived without waiting: the end of the stdin stream, at least.
    if (!c.stdin_done) {
        // Set before parsing, so that stdin records are discarded instead of being added to the
        // body.
        c.phase = Phase::Draining;
        // Bytes already buffered come before new ones; the socket is read only if they did not
        // hold the end of stdin.
        if (c.pending && !parse(c)) c.dead = true;
        if (!c.dead && c.phase == Phase::Draining && !receive(c)) c.dead = true;
    }
    if (c.dead) {
        close_conn(c);
    } else if (c.phase == Phase::Running) {  // its stdin was complete
        if (keep) {
            reset_request(c);
            c.phase = Phase::Idle;
        } else {
            // The flag is true when the request's input has been read to its end, false when more
            // of it may still arrive.
            close_after_answer(c, true);
        }
    } else if (c.phase == Phase::Draining) {
        if (keep) {
            // The id survives the reset because the remaining stdin records are matched by it.
            std::uint16_t id = c.id;
            reset_request(c);
            c.id = id;
            c.keep = true;
        } else {
            close_after_answer(c, false);
        }
    } else if (!keep && c.phase == Phase::Idle) {
        // The drain reached the end of stdin. A kept connection is then ready as it is; this one
        // closes.
        close_after_answer(c, true);
    }
}

// Everything that depends on the id is laid out here, so that the refusal only patches a length
// and writes. With the 63-byte page, `e` is 71 and `n` ends at 103, filling g_page exactly; g_end
// receives the last 32 bytes.
void fastcgi_prepare_refusal(std::uint16_t id) {
    fcgi::put_header(g_err_header, fcgi::kStderr, id, 0);
    std::size_t n = 0;
    fcgi::put_header(g_page + n, fcgi::kStdout, id, kRefusedPage.size());
    n += 8;
    for (char ch : kRefusedPage) g_page[n++] = static_cast<unsigned char>(ch);
    std::size_t e = n;
    fcgi::put_header(g_page + n, fcgi::kStdout, id, 0);
    n += 8;
    fcgi::put_header(g_page + n, fcgi::kStderr, id, 0);
    n += 8;
    fcgi::put_header(g_page + n, fcgi::kEndRequest, id, 8);
    n += 8;
    for (int i = 0; i < 8; ++i) g_page[n++] = 0;  // application status 0, request complete
    g_page_size = n;
    g_end_size = n - e;
    for (std::size_t i = 0; i < g_end_size; ++i) g_end[i] = g_page[e + i];
}

// The refusal line as the request's stderr, then what the program wrote (or
// the 500 when it wrote nothing), and the request's end.
void fastcgi_refuse(int fd, const char* line, std::size_t size) {
    // Patches a copy, so the prepared header keeps its zero length. A line of 300 bytes gives 1
    // and 44; `size` must fit in 16 bits.
    unsigned char header[8];
    for (int i = 0; i < 8; ++i) header[i] = g_err_header[i];
    header[4] = static_cast<unsigned char>(size >> 8);
    header[5] = static_cast<unsigned char>(size);
    // What the program wrote goes out before the line, and as it is, so g_served.out must already
    // hold framed records. The line is then followed by the ends alone, or by the whole page when
    // nothing was written.
    if (g_served.wrote) write_fully(fd, g_served.out.data(), g_served.out.size());
    write_fully(fd, header, sizeof header);
    write_fully(fd, line, size);
    if (g_served.wrote)
        write_fully(fd, g_end, g_end_size);
    else
        write_fully(fd, g_page, g_page_size);
}

// --- SCGI ----------------------------------------------------------------------

bool scgi_parse(Conn& c) {
    // The request is answered; body bytes still arriving are thrown away.
    if (c.phase == Phase::Draining) {
        wipe_string(c.in);
        return true;
    }
    if (c.phase == Phase::Idle) {
        scgi::Header h = scgi::parse_header(c.in, kMaxParams);
        if (h.status == scgi::Status::Bad) return false;
        // An incomplete header is parsed again from its start as more arrives, so the number is
        // given once, at the first bytes.
        if (c.rid == 0 && !c.in.empty()) number_request(c);  // one request per connection
        if (h.status == scgi::Status::Incomplete) {
            if (!c.in.empty()) c.phase = Phase::Receiving;
            // Bounds c.in while the header is incomplete; past it the connection closes.
            return c.in.size() <= kMaxParams + 16;
        }
        // Keeps the header in its encoded form, since scgi_pairs parses it again later.
        c.params.assign(c.in, 0, h.size);
        // Its first pair is CONTENT_LENGTH: read as in every mode.
        c.content_length = content_length(h.pairs.front().value);
        c.params_done = true;
        c.phase = Phase::Receiving;
        // Not before this point: the pairs of `h` view c.in, and the content length was read from
        // them.
        os::wipe(c.in.data(), h.size);
        c.in.erase(0, h.size);
    } else if (c.phase == Phase::Receiving && !c.params_done) {
        // Back to Idle so that the branch above retries the header on all bytes so far. The
        // recursion goes one level deep, as that branch does not come back here.
        c.phase = Phase::Idle;
        return scgi_parse(c);
    }
    if (c.phase == Phase::Receiving || c.phase == Phase::Running) {
        // Also while Running, as a request may start before its body is complete. With a content
        // length of 10, 4 bytes leave stdin open and the next 6 end it; a length of 0 ends it at
        // once.
        take_body(c, c.in);
        if (c.body_taken >= c.content_length) c.stdin_done = true;
    }
    // What follows the body is no request of this connection's: dropped.
    wipe_string(c.in);
    ready_if_complete(c);
    return true;
}

void scgi_pairs(const Conn& c, std::vector<fcgi::Pair>* out) {
    // Replaces what `out` held, where fastcgi_pairs appends; the pairs view c.params.
    scgi::Header h = scgi::parse_header(c.params, kMaxParams);
    *out = std::move(h.pairs);
}

// SCGI has no framing: the answer is plain bytes, and closing the connection marks its end.
void scgi_frame(std::string*, std::uint16_t, std::size_t) {}

void scgi_end(std::string*, std::uint16_t, bool) {}

void scgi_answer(std::string* out, std::uint16_t, std::string_view page) { out->append(page); }

// One request per connection: it closes once answered.
void scgi_after(Conn& c) {
    // Closing a TCP socket with input unread can reset it and lose the answer, so an unfinished
    // body takes the slower close.
    if (c.body_taken >= c.content_length)
        close_conn(c);
    else
        close_after_answer(c, false);
}

void scgi_prepare_refusal(std::uint16_t) {}

void scgi_refuse(int fd, const char* line, std::size_t size) {
    // SCGI has no error stream to the server, so the line goes to the process's own standard
    // error.
    write_fully(2, line, size);
    if (g_served.wrote)
        write_fully(fd, g_served.out.data(), g_served.out.size());
    else
        write_fully(fd, kRefusedPage.data(), kRefusedPage.size());
}

}  // namespace

// The entries are positional and must follow the order of Protocol's fields. The 8 matches the
// header bytes fastcgi_frame adds, the 0 below scgi_frame's none.
const Protocol kFastCgi = {
    fastcgi_parse,           fastcgi_pairs, 8, fastcgi_frame, fastcgi_log, fastcgi_end, fastcgi_answer, fastcgi_after,
    fastcgi_prepare_refusal, fastcgi_refuse};
// The null entry stands where FastCGI has its log writer, so it must be tested before it is
// called.
const Protocol kScgi = {scgi_parse, scgi_pairs,  0,          scgi_frame,           nullptr,
                        scgi_end,   scgi_answer, scgi_after, scgi_prepare_refusal, scgi_refuse};

}  // namespace cgi::conn
