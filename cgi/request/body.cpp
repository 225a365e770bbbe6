/*
 * INITCGI fills one process-wide body through kept_body; REQUESTBODY returns a view of it.
 */
#include "cgi/request/body.h"

#include "cgi/request/decode_internal.h"

namespace cgi {
namespace {
std::string g_body;
}  // namespace

std::string& kept_body() { return g_body; }
std::string_view REQUESTBODY() { return g_body; }

bool HASBODY(std::string_view method) {
    // Case matters: "POSTX" passes, "post" and "PUTX" do not.
    return method.starts_with("POST") || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace cgi
