// What each unit keeps of a request, in one list: forgotten when a request
// begins, wiped when it ends, so that nothing of one request reaches the next
// or stays in memory while a process that serves many waits. A unit enlists
// itself from its own .cpp (a static object), so the list holds exactly the
// units a program links. Every request of a process that serves many
// (cgi/startup/serve.cpp) runs it; a CGI, whose one request finds the state of
// a fresh process and ends with it, runs neither. Internal: not installed.
#pragma once

namespace cgi::lifecycle {

// A unit's steps. `forget` drops what it keeps (the state a fresh process
// has); `wipe`, when not null, first overwrites the bytes it keeps with zeros,
// then forgets. `decoded`: what it keeps is derived from the decoded request,
// so it is forgotten as well when the request is decoded anew (INITCGI).
struct Steps {
    void (*forget)();
    void (*wipe)() = nullptr;
    bool decoded = false;
};

// Adds a unit's steps to the list (once per unit); returns true, for the
// unit's static object.
bool enlist(Steps steps);
// A request begins: every unit's forget, in the order enlisted.
void begin_request();
// The request is decoded anew: the forget of every unit whose state is
// derived from the decoded request.
void decoded_anew();
// A request ends: every unit's wipe, or its forget where it has no wipe.
void end_request();

}  // namespace cgi::lifecycle
