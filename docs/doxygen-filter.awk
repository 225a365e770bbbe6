# Doxygen input filter (docs/Doxyfile): the headers' plain // comments read as
# documentation, line for line so that Doxygen's line numbers stay right.
#   - a whole-line "// text" documents what follows it ("/// text");
#   - "code;  // text" documents that member ("code;  ///< text");
#   - the comment block that opens a header documents the file (\file);
#   - an indented comment line (two blanks or more) is shown as it stands,
#     in a code block;
#   - elsewhere outside `code spans` and "quoted text" (which Doxygen takes literally),
#     the bytes it would read as commands or HTML (\ @ & < > # %) stand for
#     themselves.
function escaped(text) {
    gsub(/[\\@&<>#%]/, "\\\\&", text)
    return text
}
function literal(text,    out) {
    out = ""
    while (match(text, /`[^`]*`|"[^"]*"/)) {
        out = out escaped(substr(text, 1, RSTART - 1)) substr(text, RSTART, RLENGTH)
        text = substr(text, RSTART + RLENGTH)
    }
    return out escaped(text)
}

{ line[NR] = $0 }

END {
    opening = 0
    while (opening < NR && line[opening + 1] ~ /^\/\//)
        opening++
    for (i = 1; i <= NR; i++) {
        s = line[i]
        if (match(s, /^[ \t]*\/\/ ?/)) {
            text = substr(s, RSTART + RLENGTH)
            s = substr(s, 1, index(s, "/") - 1) "/// " (text ~ /^  / ? "    " text : literal(text))
            if (i == opening)
                s = s " \\file"
        } else if (match(s, /;[ \t]+\/\/ ?/)) {
            s = substr(s, 1, RSTART) "  ///< " literal(substr(s, RSTART + RLENGTH))
        }
        print s
    }
}
