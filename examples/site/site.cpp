// A small sign-up site on the library: GET / answers the form (text fields, a
// checkbox group, a file), POST / checks it (422 with the messages, as HTML or
// JSON as Accept prefers), stores the file in the upload folder, sets the
// session cookie and answers 303 to /done. The routes answer unknown paths
// with 404 and other methods with 405 and Allow; a cross-site POST gets 403,
// bodies over 1 MiB 413; pages are compressed and revalidated (304). The
// upload folder: $SITE_UPLOADS, else "uploads" in the working directory.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cgi/cgi.h"

using namespace cgi;

const char* const kTopics[] = {"news", "events", "offers"};
std::string uploads;  // the upload folder, absolute, fixed before the sandbox closes

// FNV-1a, 64 bits, as 16 hex digits: the entry's id and its file's name.
std::string entry_id(std::string_view name, std::string_view content) {
    std::uint64_t h = 14695981039346656037ull;
    for (char c : join({name, "\n", content})) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) out[i] = "0123456789abcdef"[h & 15];
    return out;
}

void form_page() {
    VALIDATE();
    SETHEADER("Cache-Control", "no-cache");
    SEND("<!doctype html><html><head><meta charset=\"utf-8\"><title>Sign up</title>");
    SEND(
        "<style>body{font:16px/1.5 sans-serif;max-width:40em;margin:2em auto;padding:0 1em;color:#222}"
        "label{display:block;margin:.5em 0}input[type=text],input[type=email]{width:100%;padding:.3em}"
        "fieldset{border:1px solid #ccc;padding:.5em 1em}button{padding:.4em 1.2em}</style></head><body>");
    SEND("<h1>Sign up for the newsletter</h1>");
    SEND("<p>Tell us who you are and what you want to hear about. A photo is welcome but not needed.</p>");
    SEND("<form method=\"post\" enctype=\"multipart/form-data\">");
    SEND("<label>Name <input type=\"text\" name=\"name\" id=\"name\" maxlength=\"40\"></label>");
    SEND("<label>Email <input type=\"email\" name=\"email\" id=\"email\"></label>");
    SEND("<label>Age <input type=\"text\" name=\"age\" id=\"age\" inputmode=\"numeric\"></label>");
    SEND("<fieldset><legend>Topics</legend>");
    for (const char* t : kTopics)
        SEND(join({"<label><input type=\"checkbox\" name=\"topics\" value=\"", t, "\" id=\"topic-", t, "\"> ", t,
                   "</label>"}));
    SEND("</fieldset>");
    SEND("<label>Photo <input type=\"file\" name=\"photo\" id=\"photo\"></label>");
    SEND("<label><input type=\"checkbox\" name=\"agree\" value=\"yes\" id=\"agree\"> I agree to the terms</label>");
    SEND("<button type=\"submit\" id=\"send\">Send</button></form></body></html>");
}

// The form's messages, one per field that fails, in the form's order.
std::vector<std::string> check_form() {
    std::vector<std::string> errors;
    std::string name = GETCGIVALUE("name");
    if (name.empty() || name.size() > 40) errors.push_back("name: give 1 to 40 characters");
    if (GETCGIVALUE("email").find('@') == std::string::npos) errors.push_back("email: not an address");
    if (INTVALUE("age", 13, 120, 0).reason != Reason::Given) errors.push_back("age: a whole number from 13 to 120");
    std::vector<std::string_view> topics = FORMVALUES("topics");
    if (topics.empty()) errors.push_back("topics: choose at least one");
    for (std::string_view t : topics)
        if (t != "news" && t != "events" && t != "offers") errors.push_back("topics: unknown topic");
    if (!CHECKBOX("agree").value) errors.push_back("agree: the terms must be accepted");
    return errors;
}

void answer_errors(const std::vector<std::string>& errors) {
    SETSTATUS(422);
    if (NEGOTIATE({"text/html", "application/json"}) == 1) {
        SETCONTENTTYPE("application/json");
        std::string list;
        for (const std::string& e : errors) list = join({list, list.empty() ? "" : ",", "\"", JSONESCAPE(e), "\""});
        SEND(join({"{\"errors\":[", list, "]}"}));
        return;
    }
    SEND("<!doctype html><html><head><meta charset=\"utf-8\"><title>Sign up</title></head><body><ul id=\"errors\">");
    for (const std::string& e : errors) SEND(join({"<li>", HTMLESCAPE(e), "</li>"}));
    SEND("</ul><p><a href=\"./\">Back to the form</a></p></body></html>");
}

void sign_up() {
    std::vector<std::string> errors = check_form();
    if (!errors.empty()) return answer_errors(errors);
    std::string_view photo, photo_name;
    for (const FormFile& f : FORMFILES())
        if (f.field == "photo") photo = f.content, photo_name = f.filename;
    std::string id = entry_id(GETCGIVALUE("name"), photo);
    if (!photo.empty()) {  // the sandbox lets it create files beneath the upload folder only
        int fd = ::open(join({uploads, "/", id}).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            LOGLINE("cannot store the upload");
            SETSTATUS(500);
            SEND("<p>The photo could not be stored.</p>");
            return;
        }
        FWRITE(fd, {photo});
        FCLOSE(fd);
    }
    SETCOOKIE({.name = "sid",
               .value = id,
               .path = "/",
               .max_age = 86400,
               .secure = true,
               .http_only = true,
               .same_site = SameSite::Lax});
    // The page after the redirect shows what was sent: the topics, the photo's name and size.
    std::string to = join({REQUESTVARIABLES().script_name, "/done?topics="});
    for (std::string_view t : FORMVALUES("topics")) to = join({to, to.back() == '=' ? "" : ",", t});
    if (!photo.empty()) to = join({to, "&photo=", URLENCODE(photo_name), "&bytes=", std::to_string(photo.size())});
    REDIRECT(303, to);
}

void done_page() {
    VALIDATE();
    SETHEADER("Cache-Control", "no-cache");
    std::string_view sid = FINDCOOKIE("sid") ? FINDCOOKIE("sid")->value : "";
    if (NEGOTIATE({"text/html", "application/json"}) == 1) {
        SETCONTENTTYPE("application/json");
        SEND(join({"{\"signed_up\":", sid.empty() ? "false" : "true", "}"}));
        return;
    }
    SEND(sid.empty() ? "<p>You have not signed up yet.</p>" : "<p>Thank you for signing up.</p>");
    if (std::string topics = GETCGIVALUE("topics"); !topics.empty())
        SEND(join({"<p>Topics: <span id=\"topics\">", HTMLESCAPE(topics), "</span></p>"}));
    if (std::string photo = GETCGIVALUE("photo"); !photo.empty())
        SEND(join({"<p>Photo: <span id=\"photo\">", HTMLESCAPE(photo), "</span>, <span id=\"bytes\">",
                   HTMLESCAPE(GETCGIVALUE("bytes")), "</span> bytes</p>"}));
}

void MAIN(Site at = Site::current()) {
    CGI_ROUTINE("MAIN", at);
    INITCGI("webmaster@example.org");  // a body over the limit is answered 413 here
    INSTALLHANDLER(BLOCK([](const ErrorRecord& r) { ERRORCGI(r); }));
    CROSSORIGIN();  // a cross-site POST: 403, never signed up
    COMPRESS();
    // "/{$}" is the form's path alone (an empty PATH_INFO is "/"); GET serves HEAD.
    ROUTE({{"GET /{$}", form_page}, {"POST /{$}", sign_up}, {"GET /done", done_page}});
    QUIT();
}

int main() {
    const char* dir = std::getenv("SITE_UPLOADS");
    uploads = std::filesystem::absolute(dir && *dir ? dir : "uploads").string();
    std::filesystem::create_directories(uploads);
    RequestLimits limits;
    limits.body = 1 << 20;
    return RUN([] { MAIN(); }, {.writes_beneath = {uploads}, .quiet = true}, limits);
}
