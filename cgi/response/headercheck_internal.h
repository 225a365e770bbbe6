// The checks of the header a response begins with, as the writers of
// cgi/response/response.h make them: a response whose first line is no
// header field is named in the error log at QUIT, and the old header writers
// refuse to write after a header routine opened the block. Internal: the
// writers call them; programs see only their effects.
#pragma once

#include <string_view>

#include "cgi/ground/trace.h"

namespace cgi::headercheck {

// Before the body bytes `text` and `end` of `operation` (SEND, SENDSTREAM):
// notes them as the first line when they begin the response, then does what
// head::before_body does.
void before_body(std::string_view text, std::string_view end, std::string_view operation);
// `line`, which an old header writer (`operation`) writes first; raises
// (kSubOldHeader) when a header routine opened the block.
std::string_view old_header(std::string_view operation, std::string_view line, Site at = Site::current());
// False, or raises (kSubOldHeader) as old_header does.
bool refused_after_block(std::string_view operation);

}  // namespace cgi::headercheck
