#!/usr/bin/env bash
# How scripts/bench writes docs/performance.md, sourced by scripts/bench:
# every part writes its markdown fragment into a folder, each goal's verdict
# is computed from the measured value and kept in one list, and the last step
# puts the header (commit, date, machine, settings), the list of goals and the
# fragments together in a fixed order.
#
#   source scripts/lib/bench-report.sh
#   report_init FOLDER                    # fragments, goals and pictures go here
#   fragment NAME                         # later `put` and `text` add to NAME.md
#   put LINE...                           # lines of the fragment
#   text <<EOF ... EOF                    # a block of text
#   goal SECTION WHAT VALUE at-most|at-least TARGET SHOWN GOAL-TEXT
#                                         # prints "met" or "**not met**", records it
#   show_fragment NAME                    # the fragment on standard output
#   decode_fragments DECODE-OUTPUT        # the decoding tables (decode_bench's summary)
#   report_assemble OUT HEADER-FILE NAME... # header, goals, then the named fragments
#
# A fragment that states a figure states one this run measured: fixed text
# in a fragment explains, it does not report.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    # Run rather than sourced: only --help has a meaning.
    # shellcheck disable=SC1091
    source "$(dirname "$0")/help.sh"
    help_if_asked "$0" "$@"
    usage_error "$0" "is sourced by scripts/bench, not run"
fi

report_dir=
report_fragment=
report_init() { # folder
    report_dir=$1
    mkdir -p "$report_dir/pictures"
    : >"$report_dir/goals.tsv"
}
fragment() { # name
    report_fragment=$report_dir/$1.md
    : >>"$report_fragment"
}
put() { printf '%s\n' "$@" >>"$report_fragment"; }
text() { cat >>"$report_fragment"; }
show_fragment() { # name
    [[ -s $report_dir/$1.md ]] && { echo; cat "$report_dir/$1.md"; }
    return 0
}

# The verdict of a value against its goal, recorded for the list of goals.
goal() { # section what value at-most|at-least target shown goal-text
    local verdict
    verdict=$(awk -v v="$3" -v op="$4" -v g="$5" 'BEGIN {
        ok = (op == "at-least") ? v + 0 >= g + 0 : v + 0 <= g + 0
        print ok ? "met" : "**not met**" }')
    printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$6" "$7" "$verdict" >>"$report_dir/goals.tsv"
    echo "$verdict"
}

# The goals of this run, one row each, in the order they were measured.
goals_fragment() {
    fragment goals
    put "## Goals" ""
    if [[ ! -s $report_dir/goals.tsv ]]; then
        put "No part with goals was run." ""
        return 0
    fi
    local met missed
    met=$(awk -F'\t' '$5 == "met"' "$report_dir/goals.tsv" | wc -l)
    missed=$(awk -F'\t' '$5 != "met"' "$report_dir/goals.tsv" | wc -l)
    put "Each verdict is computed from the figure beside it, measured in this run" \
        "(met: $met, not met: $missed); the sections below give the tables they come from." "" \
        "| section | goal | measured | target | verdict |" "|---|---|---|---|---|"
    awk -F'\t' '{ printf "| %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5 }' "$report_dir/goals.tsv" >>"$report_fragment"
    put ""
}

# The header, the goals and the named fragments in that order, into `out`
# (written whole, then moved into place), with the pictures beside it.
report_assemble() { # out header-file name...
    local out=$1 header=$2 name dir picture
    shift 2
    goals_fragment
    dir=$(dirname "$out")
    mkdir -p "$dir"
    {
        cat "$header"
        echo
        cat "$report_dir/goals.md"
        echo
        for name in "$@"; do
            [[ -s $report_dir/$name.md ]] && { cat "$report_dir/$name.md"; echo; }
        done
    } | awk 'NF { blank = 0; print; next } !blank++ && NR > 1 { print }' >"$report_dir/out.md"
    for picture in "$report_dir"/pictures/*.png; do
        [[ -e $picture ]] && cp "$picture" "$dir/"
    done
    mv "$report_dir/out.md" "$out"
}

# The tables and goals of decode_bench's summary (bench/decode.cpp):
# fragments "decode" (form data, cookie headers) and "uploads"
# (multipart/form-data) get a table of times and a table of growth each;
# the goals go to the list. The fixed text around them is scripts/bench's.
decode_fragments() { # decode-output
    awk -v dir="$report_dir" -v linear_goal=11.00 -v form_goal=0.25 -v cookie_goal=0.010 -v all_goal=1.20 '
    function size_label(s) {
        if (s >= 1000000) return (s / 1000000) " MB"
        if (s >= 1000) return (s / 1000) " KB"
        return s " B"
    }
    function secs(t) {
        if (t == "") return ""
        if (t < 1e-3) return sprintf("%.3g us", t * 1e6)
        if (t < 1) return sprintf("%.3g ms", t * 1e3)
        return sprintf("%.3g s", t)
    }
    function verdict(v, op, g) { return ((op == "at-least") ? v + 0 >= g + 0 : v + 0 <= g + 0) ? "met" : "**not met**" }
    function record(section, what, shown, goaltext, v) {
        printf "%s\t%s\t%s\t%s\t%s\n", section, what, shown, goaltext, v >> (dir "/goals.tsv")
    }
    function addsize(set, s) { if (!((set, s) in seen)) { seen[set, s] = 1; sizes[set, ++nsizes[set]] = s } }
    /^Summary \(seconds per request/ { part = "times"; next }
    /^Speed-up over cgicc/ { part = "speed"; rounds = $(NF - 2); next }
    /^Ten times the input/ { part = "linear"; next }
    /^Every pair kept over the first pair/ { part = "all"; next }
    part == "all" && / B: / {
        fam = $1; all_order[++nall] = fam
        for (i = 2; i + 2 <= NF; i += 3) { all[fam, $i] = $(i + 2); addsize("all", $i) }
        next
    }
    part == "all" && $1 == "worst:" { all_worst[fam] = $2; next }
    /smallest speed-up over cgicc:/ { v = $NF; sub(/x$/, "", v); quick[$1] = v; next }
    part == "times" && / B: / {
        fam = $1
        for (i = 2; i + 2 <= NF; i += 4) { time[fam, $i] = $(i + 2); famsizes[fam, ++nfs[fam]] = $i }
        next
    }
    part == "speed" && / B: / {
        src = $1
        for (i = 2; i + 2 <= NF; i += 3) { v = $(i + 2); speed[src, $i] = v }
        next
    }
    part == "speed" && $1 == "smallest:" { smallest[src] = $2; next }
    part == "linear" && / B: / {
        fam = $1; lin_order[++nlin] = fam
        for (i = 2; i + 2 <= NF; i += 3) lin[fam, $i] = $(i + 2)
        next
    }
    part == "linear" && $1 == "worst:" { worst[fam] = $2; next }
    END {
        split("form cookie cookie-lookups", plain, " ")
        split("multipart-file multipart-fields multipart-near", multi, " ")
        name["form"] = "form"; name["cookie"] = "cookie"; name["cookie-lookups"] = "lookups"
        name["multipart-file"] = "one file"; name["multipart-fields"] = "1,000 fields"
        name["multipart-near"] = "near-boundaries"; name["multipart-read"] = "the floor (read only)"
        name["form-all"] = "form, every pair"; name["multipart-file-all"] = "one file, every part"
        name["multipart-fields-all"] = "1,000 fields, every part"
        how = (rounds != "") ? "median of " rounds " alternating rounds" : "ratio of the medians"
        for (k = 1; k <= 2; k++) {
            out = dir "/" (k == 1 ? "decode" : "uploads") ".tables"
            if (k == 1) printf "| input | ours | cgicc | cgicc / ours (%s) |\n|---|---|---|---|\n", how > out
            else printf "| body | ours | cgicc | cgicc / ours (%s) | the floor: the body read, nothing decoded |\n|---|---|---|---|---|\n", how > out
            rowsn = 0
            for (j = 1; j <= 3; j++) {
                src = (k == 1) ? plain[j] : multi[j]
                fam = src "/ours"
                for (i = 1; i <= nfs[fam]; i++) {
                    s = famsizes[fam, i]
                    r = ((src, s) in speed) ? speed[src, s] : (((src "/cgicc", s) in time) ? sprintf("%.2f", time[src "/cgicc", s] / time[fam, s]) : "")
                    line = sprintf("| %s %s | %s | %s | %s", name[src], size_label(s), secs(time[fam, s]), secs(time[src "/cgicc", s]), r == "" ? "" : r " x")
                    if (k == 2) line = line " | " ((src == "multipart-file") ? secs(time["multipart-read/floor", s]) : "")
                    print line " |" > out
                    rowsn++
                }
            }
            if (!rowsn) { close(out); system("rm -f \"" out "\"") }
            else close(out)
        }
        # Growth tables: one column per smaller size of a step.
        for (k = 1; k <= 2; k++) {
            out = dir "/" (k == 1 ? "decode" : "uploads") ".growth"
            set = k
            for (l = 1; l <= nlin; l++) {
                fam = lin_order[l]; src = fam; sub(/\/.*/, "", src)
                if ((k == 1) != (src !~ /^multipart/)) continue
                for (i = 1; i <= nfs[fam]; i++) if ((fam, famsizes[fam, i]) in lin) addsize(set, famsizes[fam, i])
            }
            if (!nsizes[set]) continue
            # sort the sizes (few)
            for (i = 1; i <= nsizes[set]; i++) for (j = i + 1; j <= nsizes[set]; j++)
                if (sizes[set, j] + 0 < sizes[set, i] + 0) { t = sizes[set, i]; sizes[set, i] = sizes[set, j]; sizes[set, j] = t }
            head = "| family |"; rule = "|---|"
            for (i = 1; i <= nsizes[set]; i++) {
                head = head " " size_label(sizes[set, i]) " to " size_label(sizes[set, i] * 10) " |"; rule = rule "---|"
            }
            print head "\n" rule > out
            for (l = 1; l <= nlin; l++) {
                fam = lin_order[l]; src = fam; sub(/\/.*/, "", src); impl = fam; sub(/.*\//, "", impl)
                if ((k == 1) != (src !~ /^multipart/)) continue
                line = "| " (impl == "floor" ? name[src] : name[src] ", " impl) " |"
                for (i = 1; i <= nsizes[set]; i++) {
                    v = ((fam, sizes[set, i]) in lin) ? lin[fam, sizes[set, i]] : ""
                    if (v != "" && impl == "ours" && v + 0 > linear_goal + 0) v = "**" v "**"
                    line = line " " v " |"
                }
                print line > out
            }
            close(out)
        }
        # Every pair kept against the first of each name, per size.
        if (nall) {
            out = dir "/decode.allpairs"
            for (i = 1; i <= nsizes["all"]; i++) for (j = i + 1; j <= nsizes["all"]; j++)
                if (sizes["all", j] + 0 < sizes["all", i] + 0) { t = sizes["all", i]; sizes["all", i] = sizes["all", j]; sizes["all", j] = t }
            head = "| input |"; rule = "|---|"
            for (i = 1; i <= nsizes["all"]; i++) { head = head " " size_label(sizes["all", i]) " |"; rule = rule "---|" }
            print head "\n" rule > out
            for (l = 1; l <= nall; l++) {
                fam = all_order[l]; src = fam; sub(/\/.*/, "", src)
                line = "| " name[src] " |"
                for (i = 1; i <= nsizes["all"]; i++) {
                    v = ((fam, sizes["all", i]) in all) ? all[fam, sizes["all", i]] : ""
                    if (v != "" && v + 0 > all_goal + 0) v = "**" v "**"
                    line = line " " v " |"
                }
                print line > out
                record((src ~ /^multipart/) ? "uploads" : "decoding", name[src] ": at most " all_goal " times the first pair of each name at every size (the largest ratio)", all_worst[fam] " x", "at most " all_goal " x", verdict(all_worst[fam], "at-most", all_goal))
                if (src in smallest)
                    record((src ~ /^multipart/) ? "uploads" : "decoding", name[src] ": faster than cgicc at every size (the smallest cgicc / ours)", smallest[src] " x", "at least 1.00 x", verdict(smallest[src], "at-least", 1))
            }
            close(out)
        }
        # Goals: faster than cgicc at every size, linear, and the two time limits.
        for (j = 1; j <= 6; j++) {
            src = (j <= 3) ? plain[j] : multi[j - 3]
            sec = (j <= 3) ? "decoding" : "uploads"
            v = (src in smallest) ? smallest[src] : ((src in quick) ? quick[src] : "")
            if (v == "") continue
            record(sec, name[src] ": faster than cgicc at every size (the smallest cgicc / ours)", v " x", "at least 1.00 x", verdict(v, "at-least", 1))
        }
        for (l = 1; l <= nlin; l++) {
            fam = lin_order[l]
            if (fam !~ /\/ours$/) continue
            src = fam; sub(/\/.*/, "", src)
            sec = (src ~ /^multipart/) ? "uploads" : "decoding"
            record(sec, name[src] ": linear (the largest time ratio at ten times the input)", worst[fam], "at most " linear_goal, verdict(worst[fam], "at-most", linear_goal))
        }
        if (("form/ours", 10000000) in time)
            record("decoding", "a 10 MB form body within the time", secs(time["form/ours", 10000000]), "at most " secs(form_goal), verdict(time["form/ours", 10000000], "at-most", form_goal))
        if (("cookie/ours", 1000000) in time)
            record("decoding", "a 1 MB cookie header, the whole table, within the time", secs(time["cookie/ours", 1000000]), "at most " secs(cookie_goal), verdict(time["cookie/ours", 1000000], "at-most", cookie_goal))
        if (("cookie-lookups/ours", 1000000) in time)
            record("decoding", "a 1 MB cookie header, the page'"'"'s lookups, within the time", secs(time["cookie-lookups/ours", 1000000]), "at most " secs(cookie_goal), verdict(time["cookie-lookups/ours", 1000000], "at-most", cookie_goal))
    }' "$1"
}
