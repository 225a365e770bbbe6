// multipart/form-data requests as browsers and curl send them, and the
// malformed ones a decoder must survive: each with its CONTENT_TYPE, its
// body, the form table it makes and the files FORMFILES lists. Shared by the
// unit tests and the fuzz target's seeds.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "support/multipart_reference.h"

namespace testing_support {

// Pairs raw request bodies with the exact tables that decoding them must give, so that a caller
// can loop over the cases and compare. The helper crlf turns lists of lines into bodies, and
// multipart_cases sets those bodies beside their expected form and file lists. Two smaller tables
// cover what comes before decoding: which boundary a media type yields, and which media types are
// not multipart/form-data at all. Each table is a function-local static, built on the first call
// and handed out by const reference, so no set-up is needed and later calls return the same
// object.
struct MultipartCase {
    const char* label;
    // Owned text rather than a pointer, since some cases build it at run time, as with
    // std::string(71, 'b') for the boundary. It must agree with the body: a delimiter line is two
    // dashes and then the boundary, so boundary=----WebKit... shows up in the body as
    // ------WebKit..., six dashes and not four. Change one and the other must follow.
    std::string content_type;
    // May hold NUL bytes, so its length counts and it must not be read as a C string. In the table
    // a text with a NUL needs the s suffix: "\0\r"s is two bytes, while the same literal without
    // the suffix would convert by its first NUL and become empty.
    std::string body;
    // One pair per name, compared without case and after trailing blanks are cut: "a  " is listed
    // as "a", and a later "A" adds nothing. A file part is here too, with its content as the
    // value. An empty name is still a name, so name="" gives the pair {"", "empty name"}, unlike a
    // part that has no name parameter.
    Pairs form;                      // FORMTABLE, in order
    // Each entry is field name, file name, content type and content, the type being empty when the
    // part states none. Nothing is merged or trimmed here: two files named "up" give two entries
    // but one pair in form, and the field "f " keeps its blank although form lists it as "f". A
    // part sent with filename="" counts as a file as well.
    std::vector<mpref::File> files;  // FORMFILES, in order
};

// The lines joined with CR LF, none after the last.
inline std::string crlf(std::initializer_list<std::string_view> lines) {
    // An empty line in the list is how a case writes structure. One "" after the headers makes the
    // blank line that ends them, and a final "" makes the body end in CR LF. For a part with an
    // empty value the list has two: header, "", "", "--B--" gives three CR LF in a row, the first
    // two closing the headers and the third belonging to the delimiter.
    std::string out;
    // A flag is kept instead of testing out.empty(), because the first line may itself be empty:
    // {"", "a"} must give "\r\na", and the emptiness test would lose that CR LF.
    bool first = true;
    for (std::string_view l : lines) {
        if (!first) out += "\r\n";
        // Appends by the view's length, so NUL bytes inside a line survive. The bytes are copied
        // here, which lets callers pass temporaries such as std::string(70, 'b') + "--" that are
        // gone once the call's full expression ends.
        out += l;
        first = false;
    }
    return out;
}

// For broken bodies the expected results follow one rule: a part counts only when a delimiter
// comes after it. With a=1, "--B", b=2 and no close, the second "--B" completes a, while b runs to
// the end and is dropped. Where the body stops at "--Bound" for the boundary "Boundary", not even
// a is completed and the form is empty. A part dropped for its headers does not stop the walk, so
// good parts after it are still listed.
inline const std::vector<MultipartCase>& multipart_cases() {
    using namespace std::string_literals;
    // When adding cases, mind the CR LF before a delimiter: it belongs to the delimiter and not to
    // the value. "1\r\r" followed by "--B" puts three CRs in a row into the body, and the value
    // keeps the first two. Mind hex escapes too, which take in as many hex digits as follow:
    // "\xb3rdoba" works because r is not one, but a text going on with a digit or a letter from a
    // to f needs the literal split.
    static const std::vector<MultipartCase> cases = {
        {"Chromium: text, file, empty file field",
         "multipart/form-data; boundary=----WebKitFormBoundaryePkpFF7tjBAqx29L",
         crlf({"------WebKitFormBoundaryePkpFF7tjBAqx29L", "Content-Disposition: form-data; name=\"title\"", "",
               "Hello world", "------WebKitFormBoundaryePkpFF7tjBAqx29L",
               "Content-Disposition: form-data; name=\"doc\"; filename=\"notes.txt\"", "Content-Type: text/plain", "",
               "line one", "line two", "------WebKitFormBoundaryePkpFF7tjBAqx29L",
               "Content-Disposition: form-data; name=\"extra\"; filename=\"\"",
               "Content-Type: application/octet-stream", "", "", "------WebKitFormBoundaryePkpFF7tjBAqx29L--", ""}),
         {{"title", "Hello world"}, {"doc", "line one\r\nline two"}, {"extra", ""}},
         {{"doc", "notes.txt", "text/plain", "line one\r\nline two"}, {"extra", "", "application/octet-stream", ""}}},

        {"Firefox: UTF-8 names and file names, a quote sent as %22",
         "multipart/form-data; boundary=----geckoformboundary8a3f1c2b9d7e6f5a4b3c2d1e0f9a8b7c",
         crlf({"------geckoformboundary8a3f1c2b9d7e6f5a4b3c2d1e0f9a8b7c",
               "Content-Disposition: form-data; name=\"ciudad\xc3\xb1\"", "", "C\xc3\xb3rdoba",
               "------geckoformboundary8a3f1c2b9d7e6f5a4b3c2d1e0f9a8b7c",
               "Content-Disposition: form-data; name=\"foto\"; filename=\"a\xc3\xb1o %22x%22.png\"",
               "Content-Type: image/png", "", "\x89PNG", "------geckoformboundary8a3f1c2b9d7e6f5a4b3c2d1e0f9a8b7c--",
               ""}),
         {{"ciudad\xc3\xb1", "C\xc3\xb3rdoba"}, {"foto", "\x89PNG"}},
         {{"foto", "a\xc3\xb1o %22x%22.png", "image/png", "\x89PNG"}}},

        {"Firefox before 2023: dashes and digits",
         "multipart/form-data; boundary=---------------------------735323031399963166993862150",
         crlf({"-----------------------------735323031399963166993862150",
               "Content-Disposition: form-data; name=\"text1\"", "", "text default",
               "-----------------------------735323031399963166993862150",
               "Content-Disposition: form-data; name=\"file1\"; filename=\"a.txt\"", "Content-Type: text/plain", "",
               "Content of a.txt.", "", "-----------------------------735323031399963166993862150--", ""}),
         {{"text1", "text default"}, {"file1", "Content of a.txt.\r\n"}},
         {{"file1", "a.txt", "text/plain", "Content of a.txt.\r\n"}}},

        {"curl -F: a field and a file",
         "multipart/form-data; boundary=------------------------d74496d66958873e",
         crlf({"--------------------------d74496d66958873e", "Content-Disposition: form-data; name=\"person\"", "",
               "anonymous", "--------------------------d74496d66958873e",
               "Content-Disposition: form-data; name=\"secret\"; filename=\"file.bin\"",
               "Content-Type: application/octet-stream", "", "\x01\x02"s + "\0"s + "\x03",
               "--------------------------d74496d66958873e--", ""}),
         {{"person", "anonymous"}, {"secret", "\x01\x02"s + "\0"s + "\x03"}},
         {{"secret", "file.bin", "application/octet-stream", "\x01\x02"s + "\0"s + "\x03"}}},

        {"preamble and epilogue are ignored",
         "multipart/form-data; boundary=simple",
         crlf({"This is the preamble; --simple is not at a line start.", "--simple",
               "Content-Disposition: form-data; name=\"a\"", "", "1", "--simple--", "epilogue", "--simple",
               "Content-Disposition: form-data; name=\"b\"", "", "2", "--simple--"}),
         {{"a", "1"}},
         {}},

        {"quoted boundary in odd case among other parameters",
         "Multipart/Form-Data; charset=utf-8; BOUNDARY=\"gc0p4Jq0M2Yt08j34c0p\" ; x=y",
         crlf({"--gc0p4Jq0M2Yt08j34c0p", "Content-Disposition: form-data; name=\"a\"", "", "1",
               "--gc0p4Jq0M2Yt08j34c0p--"}),
         {{"a", "1"}},
         {}},

        {"quoted boundary with a blank; case kept in the body",
         "multipart/form-data;boundary=\"Ab c\";charset=UTF-8",
         crlf({"--ab c", "--Ab c", "Content-Disposition: form-data; name=\"a\"", "", "x", "--ab c", "--Ab c--"}),
         {{"a", "x\r\n--ab c"}},
         {}},

        {"transport padding after the boundary; CRs before a delimiter",
         "multipart/form-data; boundary=B",
         crlf({"--B \t", "Content-Disposition: form-data; name=\"a\"", "", "1\r\r", "--B\t ",
               "Content-Disposition: form-data; name=\"b\"", "", "2", "--B--"}),
         {{"a", "1\r\r"}, {"b", "2"}},
         {}},

        {"a file holding CR LF, NUL and lines that look like the boundary",
         "multipart/form-data; boundary=boundary",
         crlf({"--boundary", "Content-Disposition: form-data; name=\"f\"; filename=\"tricky.bin\"", "", "\r\n--boundar",
               "--boundaryX", "--boundary-", "\0\r"s, "--boundary \tX", "\n--boundary", "-boundary", "--boundary",
               "Content-Disposition: form-data; name=\"after\"", "", "ok", "--boundary--"}),
         {{"f", "\r\n--boundar\r\n--boundaryX\r\n--boundary-\r\n\0\r\r\n--boundary \tX\r\n\n--boundary\r\n-boundary"s},
          {"after", "ok"}},
         {{"f", "tricky.bin", "",
           "\r\n--boundar\r\n--boundaryX\r\n--boundary-\r\n\0\r\r\n--boundary \tX\r\n\n--boundary\r\n-boundary"s}}},

        {"first part of a name wins, ignoring case; every file is listed",
         "multipart/form-data; boundary=B",
         crlf({"--B", "Content-Disposition: form-data; name=\"Color\"", "", "red", "--B",
               "Content-Disposition: form-data; name=\"color\"", "", "blue", "--B",
               "Content-Disposition: form-data; name=\"up\"; filename=\"1.txt\"", "", "one", "--B",
               "Content-Disposition: form-data; name=\"up\"; filename=\"2.txt\"", "", "two", "--B--"}),
         {{"Color", "red"}, {"up", "one"}},
         {{"up", "1.txt", "", "one"}, {"up", "2.txt", "", "two"}}},

        {"trailing blanks leave table names, not file fields; values keep theirs",
         "multipart/form-data; boundary=B",
         crlf({"--B", "Content-Disposition: form-data; name=\"a  \"", "", " v ", "--B",
               "Content-Disposition: form-data; name=\"A\"", "", "second", "--B",
               "Content-Disposition: form-data; name=\"f \"; filename=\" x \"", "", "c", "--B--"}),
         {{"a", " v "}, {"f", "c"}},
         {{"f ", " x ", "", "c"}}},

        {"unquoted values, header names and parameters in any case, folding",
         "multipart/form-data; boundary=B",
         crlf({"--B", "content-disposition: FORM-DATA; NAME=plain; FileName=f.txt", "CONTENT-type:  text/csv ", "",
               "1,2", "--B", "Content-Disposition: form-data;", "\tname=\"folded\"", "", "yes", "--B",
               "Content-Disposition : form-data ; name = \"spaced\"", "", "s", "--B--"}),
         {{"plain", "1,2"}, {"folded", "yes"}, {"spaced", "s"}},
         {{"plain", "f.txt", "text/csv", "1,2"}}},

        {"backslash escapes in quoted strings; a Windows path stays",
         "multipart/form-data; boundary=B",
         crlf({"--B", "Content-Disposition: form-data; name=\"say \\\"hi\\\" \\\\\"; filename=\"C:\\Users\\me\\a.txt\"",
               "", "q", "--B--"}),
         {{"say \"hi\" \\", "q"}},
         {{"say \"hi\" \\", "C:\\Users\\me\\a.txt", "", "q"}}},

        {"filename* is ignored; the first of each parameter counts",
         "multipart/form-data; boundary=B",
         crlf({"--B", "Content-Disposition: form-data; name=\"a\"; filename*=UTF-8''%C3%B1.txt", "", "1", "--B",
               "Content-Disposition: form-data; name=\"b\"; name=\"c\"; filename=\"n.txt\"; filename=\"m.txt\"",
               "Content-Type: text/plain", "Content-Type: text/html", "", "2", "--B--"}),
         {{"a", "1"}, {"b", "2"}},
         {{"b", "n.txt", "text/plain", "2"}}},

        {"a part without a name, another disposition or no headers is dropped",
         "multipart/form-data; boundary=B",
         crlf({"--B",
               "Content-Disposition: form-data",
               "",
               "no name",
               "--B",
               "Content-Disposition: attachment; name=\"att\"",
               "",
               "x",
               "--B",
               "",
               "no headers",
               "--B",
               "Content-Type: text/plain",
               "",
               "no disposition",
               "--B",
               "Content-Disposition: form-data; name=\"unclosed",
               "",
               "x",
               "--B",
               "Content-Disposition: form-data; name=\"\"",
               "",
               "empty name",
               "--B",
               "Content-Disposition: form-data; name=\"ok\"",
               "",
               "",
               "--B--"}),
         {{"", "empty name"}, {"ok", ""}},
         {}},

        {"headers without a blank line are dropped",
         "multipart/form-data; boundary=B",
         crlf({"--B", "Content-Disposition: form-data; name=\"a\"", "--B", "Content-Disposition: form-data; name=\"b\"",
               "", "2", "--B--"}),
         {{"b", "2"}},
         {}},

        {"missing close delimiter: the part after the last delimiter is dropped",
         "multipart/form-data; boundary=B",
         crlf({"--B", "Content-Disposition: form-data; name=\"a\"", "", "1", "--B",
               "Content-Disposition: form-data; name=\"b\"", "", "2"}),
         {{"a", "1"}},
         {}},

        {"a body truncated inside a delimiter",
         "multipart/form-data; boundary=Boundary",
         crlf({"--Boundary", "Content-Disposition: form-data; name=\"a\"", "", "1", "--Bound"}),
         {},
         {}},

        {"a close delimiter first: no parts",
         "multipart/form-data; boundary=B",
         crlf({"--B--", "Content-Disposition: form-data; name=\"a\"", "", "1", "--B--"}),
         {},
         {}},

        {"the first delimiter may follow a CR LF in the preamble only",
         "multipart/form-data; boundary=B",
         crlf({"x--B", "Content-Disposition: form-data; name=\"a\"", "", "1", "--B",
               "Content-Disposition: form-data; name=\"b\"", "", "2", "--B--"}),
         {{"b", "2"}},
         {}},

        {"lines ended by LF alone hold no delimiter",
         "multipart/form-data; boundary=B",
         "--B\nContent-Disposition: form-data; name=\"a\"\n\n1\n--B--\n",
         {},
         {}},

        {"no boundary parameter: no pairs, the body is no & text", "multipart/form-data", "a=1&b=2", {}, {}},

        {"a boundary of 71 characters is none",
         "multipart/form-data; boundary=" + std::string(71, 'b'),
         crlf({"--" + std::string(71, 'b'), "Content-Disposition: form-data; name=\"a\"", "", "1",
               "--" + std::string(71, 'b') + "--"}),
         {},
         {}},

        {"a boundary of 70 characters",
         "multipart/form-data; boundary=" + std::string(70, 'b'),
         crlf({"--" + std::string(70, 'b'), "Content-Disposition: form-data; name=\"a\"", "", "1",
               "--" + std::string(70, 'b') + "--"}),
         {{"a", "1"}},
         {}},
    };
    // The last two cases fix the length limit from both sides. Their bodies are built alike and
    // differ only in the boundary, so 71 characters giving no pairs and 70 giving a=1 can come
    // from the length alone.
    return cases;
}

// Media types and the boundary boundary_of finds in them (absent: none).
struct BoundaryCase {
    const char* content_type;
    // nullopt is the one way to say that there is no usable boundary. Both boundary= and
    // boundary="" expect it, so an empty view is not an expected answer. The views point into
    // string literals and stay valid for the whole run.
    std::optional<std::string_view> boundary;
};

// The accepted forms are looser than the parameter walks of kWalkCases: blanks around "=" are
// allowed here, and an unquoted value may hold bytes such as "/", "=" and "?". Quoting still hides
// separators, so in charset="x;boundary=no"; boundary=yes the first "boundary" is part of the
// charset value and the answer is "yes". The limit of 70 characters is covered in multipart_cases,
// not here.
inline const std::vector<BoundaryCase>& boundary_cases() {
    static const std::vector<BoundaryCase> cases = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"multipart/form-data;boundary=abc;charset=utf-8", "abc"},
        {"multipart/form-data; BoUnDaRy=\"a b:c\"", "a b:c"},
        {"multipart/form-data; charset=\"x;boundary=no\"; boundary=yes", "yes"},
        {"multipart/form-data; boundary = spaced ", "spaced"},
        {"multipart/form-data; boundary=first; boundary=second", "first"},
        {"multipart/form-data; boundary='()+_,-./:=?", "'()+_,-./:=?"},
        {"multipart/form-data; xboundary=abc", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=\"ends in blank \"", std::nullopt},
        {"multipart/form-data; boundary=\"a\\\"b\"", std::nullopt},  // '\' and '"' are no boundary characters
        {"multipart/form-data; boundary=a@b", std::nullopt},
        {"multipart/form-data; boundary=\"unclosed", std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"", std::nullopt},
    };
    // A value that breaks the boundary rules gives no boundary at all; it is not cut down to its
    // good part. So a@b does not become "a", and "ends in blank " does not lose its blank, though
    // a blank inside, as in "a b:c", is kept.
    return cases;
}

// Media types that are not multipart/form-data: the body decodes as & text.
inline const std::vector<const char*>& other_content_types() {
    // The entries sit close to the real type on purpose: form-datax would pass a test of the
    // prefix alone, multipart/form is a prefix of the real name, and text/plain and
    // multipart/mixed show that a boundary parameter does not decide. The empty string stands
    // beside them as a type too. Contrast plain multipart/form-data without a boundary, which in
    // multipart_cases yields no pairs even for the body a=1&b=2.
    static const std::vector<const char*> types = {
        "application/x-www-form-urlencoded", "text/plain; boundary=B",     "multipart/mixed; boundary=B",
        "multipart/form-datax; boundary=B",  "multipart/form; boundary=B", ""};
    return types;
}

}  // namespace testing_support
