// The parts of the FastCGI and SCGI connection layer (cgi/io/fastcgi_scgi.h)
// that its three units share: the connections and the poll loop
// (connections.cpp), the two protocols (protocols.cpp) and the channel of the
// request being served (request_channel.cpp). Not installed.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/io/fcgi_records.h"

namespace cgi::conn {

// The parameters of one request (a FastCGI params stream, an SCGI header):
// a connection that sends more is closed.
inline constexpr std::size_t kMaxParams = 1024 * 1024;
// The stdout record's content per record, and how much of the response is
// held before it goes out (the output layer holds 64 KiB itself).
inline constexpr std::size_t kRecordContent = 65528;  // a multiple of 8: no padding
inline constexpr std::size_t kOutCapacity = 2 * 65536 + 8192;
// Room kept for the ends of the streams and of the request, so that ending
// a request (an unrecoverable end among them) allocates nothing.
inline constexpr std::size_t kTailRoom = 64;
// A log line of a request: its stderr record holds this much of it.
inline constexpr std::size_t kMaxLogLine = 4096;

inline constexpr std::string_view kTimeoutPage = "Status: 408 Request Timeout\r\nContent-Type: text/plain\r\n\r\n";
inline constexpr std::string_view kBusyPage =
    "Status: 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: text/plain\r\n\r\n";

enum class Phase : unsigned char {
    Idle,       // no request open (a kept connection between requests)
    Receiving,  // a request's parameters or the first of its body are coming
    Ready,      // received whole (or its body is over the body limit): it may run
    Running,    // the program serves it, or its answer is still going out (`out`)
    Draining,   // answered; the rest of its stdin is read and dropped (FastCGI)
    Lingering,  // answered and shut down for writing; what comes is dropped until the end
};

struct Protocol;

struct Conn {
    int fd = -1;
    const Protocol* proto = nullptr;  // known from the first byte
    Phase phase = Phase::Idle;
    bool dead = false;  // closed, or no more writes: removed by the loop
    bool keep = false;  // FCGI_KEEP_CONN
    bool params_done = false;
    bool stdin_done = false;
    bool aborted = false;
    bool pending = false;     // `in` may hold whole records not yet parsed
    bool over_limit = false;  // CONTENT_LENGTH passes the body limit: nothing of it is kept
    std::uint16_t id = 0;
    std::uint64_t rid = 0;     // the request's number in this process, for the log
    std::uint64_t order = 0;   // when it was accepted: the oldest goes first
    std::uint64_t ready = 0;   // when its request became ready: the first runs first
    std::int64_t since = 0;    // when its peer last sent something (ms)
    std::int64_t began = 0;    // when the request's first byte came: the receive deadline runs from it
    std::int64_t send_by = 0;  // the send deadline of the answer being written
    std::string in;            // received, not yet parsed
    std::string params;        // the params stream, or the SCGI netstring
    std::string body;          // the body received and not yet read by the program
    std::size_t body_at = 0;   // what of `body` the program read
    std::size_t content_length = 0;
    std::size_t body_taken = 0;  // body bytes received (at most content_length)
    std::string out;             // what a finished request left unsent
    std::size_t out_at = 0;      // what of `out` went out
};

// What one protocol does on a connection: reads requests from its bytes and
// frames what goes back. The connection layer holds no other difference
// between FastCGI and SCGI.
struct Protocol {
    // Parses what `c.in` holds into its request; false when the connection must close.
    bool (*parse)(Conn& c);
    // The request's parameters, in order, as views into `c.params`.
    void (*pairs)(const Conn& c, std::vector<fcgi::Pair>* out);
    // Bytes of framing before each piece of the response (0: none).
    std::size_t frame_size;
    // Appends the framing of a piece of `n` bytes (at most kRecordContent) of the response.
    void (*frame)(std::string* out, std::uint16_t id, std::size_t n);
    // Appends a log line to the request's error stream (framed as a piece);
    // null when the protocol has none (SCGI: the process's standard error).
    void (*log)(std::string* out, std::uint16_t id, std::string_view line);
    // Appends what ends a response (`err_sent`: its error stream was used).
    void (*end)(std::string* out, std::uint16_t id, bool err_sent);
    // Appends an answer of the layer's own, `page` (a CGI header block) and the
    // response's end; with `page` empty, the end alone.
    void (*answer)(std::string* out, std::uint16_t id, std::string_view page);
    // The response went out on a live connection: reads what else arrived and
    // keeps, drains or closes the connection.
    void (*after)(Conn& c);
    // Composes the bytes the refusal writer sends for request `id` (no allocation later).
    void (*prepare_refusal)(std::uint16_t id);
    // The sandbox's refusal: `line` as the request's log, then the response or a 500.
    // write(2) and poll(2) only: it runs in the SIGSYS handler.
    void (*refuse)(int fd, const char* line, std::size_t size);
};
extern const Protocol kFastCgi, kScgi;

// The request being served.
struct Served {
    bool open = false;
    std::size_t index = 0;  // into connections()
    bool wrote = false;     // the program wrote some of its response
    bool on_wire = false;   // some of it went out
    bool err_sent = false;  // a log line went out or is held
    int fd = -1;            // the connection, for the refusal writer
    std::string out;        // the response held: framed pieces
};
extern Served g_served;

// Settings read at start-up.
struct Settings {
    std::size_t max_conns = 256;
    std::int64_t receive_ms = 30000;                  // from a request's first byte to its last
    std::int64_t send_ms = 60000;                     // from a request's start to its answer's last byte
    std::size_t body_limit = 0;                       // the program's, given at start-up
    std::size_t budget = std::size_t{32} << 20;       // the bytes all receiving requests may hold
    std::size_t send_buffer = std::size_t{1} << 20;   // what one answer may leave unsent before the program waits
    std::size_t send_budget = std::size_t{32} << 20;  // what all answers may leave unsent
};
extern Settings g_settings;

std::vector<Conn>& connections();
inline Conn& current() { return connections()[g_served.index]; }

// --- connections.cpp ---------------------------------------------------------

// Zeroes what `s` holds, then empties it (its room stays).
void wipe_string(std::string& s);
// Writes `data` to the connection of the request being served, waiting for
// room until its send deadline; false when the peer went away or the deadline passed.
bool send_served(std::string_view data);
// Writes what `reply` holds at once, never waiting, and empties it; a peer
// that does not read it loses the connection.
void reply_now(Conn& c, std::string& reply);
// Sends what the peer takes of the response held; what it leaves stays held
// unless it passes the send buffer or budget, when the program waits for the
// peer until the send deadline. False when the peer went away.
bool flush_held();
// Removes the first `n` bytes of `s`, zeroing what their removal leaves behind.
void drop_front(std::string& s, std::size_t n);
// Forgets the request of `c` (its buffers zeroed; large ones given back).
void reset_request(Conn& c);
void close_conn(Conn& c);
// Closes `c` after its answer; `peer_done`: its peer sends nothing more.
void close_after_answer(Conn& c, bool peer_done);
// Reads what `c` has (once) and parses it; false when the connection ended.
bool receive(Conn& c);
// Parses what `c.in` holds with its protocol; false when the connection must close.
bool parse(Conn& c);
// Stdin bytes of the open request: kept up to CONTENT_LENGTH, the rest dropped.
void take_body(Conn& c, std::string_view data);
// The request on `c` has its parameters (and perhaps its body): Ready when complete.
void ready_if_complete(Conn& c);
// The request on `c` passed its receive deadline (`running`: while the
// program read its body): a 408 when nothing of its response went out, and
// the connection closes.
void time_out(Conn& c, bool running);
// The count a CONTENT_LENGTH value gives.
std::size_t content_length(std::string_view value);

// --- request_channel.cpp -----------------------------------------------------

// Makes the request on current() the channel in use.
void use_request(Conn& c);
// Forgets the request's environment (zeroed) and uses the process's channel again.
void end_request();
// Gives the request arriving on `c` the next number of this process.
void number_request(Conn& c);
// The request's log-line prefix, "request PID-N" (N counts this process's requests).
std::string request_name(const Conn& c);

}  // namespace cgi::conn
