// The failure mechanism's process plumbing: the unrecoverable end, the
// process prepared, the switch between serving one request and many, the
// memory steps of the decoding tables.
// Internal: the start-up, the harness and the library's units call these;
// programs call RUN (cgi/startup/run.h) and the routines of cgi/failure/failure.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cgi {

// Ends the process with exit status 1: "Unrecoverable error CODE: TEXT" and the
// call trace go to standard error, and the held response is dropped.
[[noreturn]] void UNRECOVERABLE(unsigned code, std::string_view text);
// Prepares the process: SIGPIPE and SIGXFSZ ignored, core dumps off, the
// new-handler and the terminate handler installed, the default handler in the slot.
void prepare_process();
// From now on the process serves many requests: QUIT ends the request, and an
// end that leaves the process in doubt (memory exhausted, the ninth nested
// failure, an exception that is no std::exception) first answers the request with the page of
// the handler in the slot, when nothing of the response went out, then ends
// the process with status 1.
void serve_many_requests();
// The one ending of both modes: while the caller that runs the entry (RUN,
// serve_request) catches RequestEnd, QUIT unwinds the stack with it in a CGI
// too, so that destructors run alike; without such a caller a CGI's QUIT
// ends the process at once (exit status 0).
void catch_request_end(bool on);
// QUIT has begun for this request: the response is complete. From then on
// bytes written are dropped (dropped_after_end), a failure raised is logged
// and writes no second page, and the process ends with the status the
// first ending chose (0) once no frame can unwind further: a CGI at once, a
// process that serves many after the request is finished, with status 1.
bool request_ended();
// Bytes written after the response ended: none of them goes out; the first
// drop of a request writes one line of the error log naming where.
void dropped_after_end(std::size_t bytes);
// A std::exception that escaped the entry, raised as a failure of its own
// (kSubThrow, kEscapedDescription) from the levels open now; `what` goes to
// the failure's log line only (failure_detail), never onto a page.
[[noreturn]] void raise_escaped(std::string_view what);
// What the log line of the failure being handled adds to its message, and a
// page never shows: where RAISE stood, or an escaped exception's what().
const std::string& failure_detail();
// A check QUIT runs on the response before it ends it (the response layer's
// check of a response that begins with no header), unless the library's own
// answer (the default handler's, a refused request's) is the response.
void set_end_check(void (*check)());
// The response is the library's own answer: the end check is skipped.
void library_answer();
// Whether serve_many_requests was called and not undone.
bool serving_many_requests();
// Undoes serve_many_requests: QUIT ends the process again (the test harness,
// after a request it ran in a process that serves one).
void serve_one_request();

// Zeroed memory for `count` items of `size` bytes, from calloc (large blocks
// come from the kernel as zero pages, so parts never touched cost nothing).
// When memory runs out it does what operator new does: the new-handler runs
// (under RUN, the unrecoverable end), or std::bad_alloc is thrown. Free with std::free.
void* zeroed_memory(std::size_t count, std::size_t size);
// For a request of memory that can never be met: as zeroed_memory when out of memory.
[[noreturn]] void out_of_memory();

}  // namespace cgi
