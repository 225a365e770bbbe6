#!/usr/bin/env bash
# What scripts/fuzz and scripts/fuzz-totals share: the targets, the paths
# whose code a target runs, and which pieces of the campaign log count.
#
#   source scripts/lib/fuzz.sh
#   fuzz_paths TARGET              # the paths of the code TARGET runs
#   fuzz_manifest BUILD TARGET     # the repository files TARGET is built from in BUILD
#   fuzz_current_commit TARGET     # the last commit that changed them (HEAD's history)
#   fuzz_counted TARGET [LOG]      # "executions pieces findings" of the counted pieces
#
# A log line (fuzz/campaign.log) is one piece, one run of one target:
#   DATE TARGET COMMIT EXECUTIONS FINDINGS SECONDS
# COMMIT is HEAD when the piece ran, with "-dirty" when the target's paths had
# changes not committed. A piece counts when its commit is clean, the target's
# last change (fuzz_current_commit) is an ancestor of it or the commit itself,
# and the target's paths hold the same at that commit as at HEAD.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    # Run rather than sourced: only --help has a meaning.
    source "$(dirname "$0")/help.sh"
    help_if_asked "$0" "$@"
    usage_error "$0" "is sourced by the scripts, not run"
fi

# shellcheck disable=SC2034  # used by the scripts that source this file
FUZZ_ALL_TARGETS="form_fuzz cookie_fuzz clean_fuzz page_fuzz multipart_fuzz accept_fuzz auth_fuzz accept_encoding_fuzz pairs_fuzz headers_fuzz mediatype_fuzz typed_fuzz fcgi_records_fuzz scgi_fuzz conditions_fuzz routes_fuzz"
FUZZ_LOG_DEFAULT=fuzz/campaign.log
FUZZ_CODE_DIR=fuzz/code

fuzz_paths() { # target
    # The files of its manifest (fuzz/code/TARGET.list, written from a build
    # by scripts/fuzz --manifest) and the manifest itself, whose "# flags"
    # lines hold the options its objects were compiled with: a change of the
    # build that leaves both alone (another target added) keeps its pieces.
    # A target without a manifest: everything it could run.
    local list=$FUZZ_CODE_DIR/$1.list
    if [[ -f $list ]]; then
        echo "$list"
        grep -v '^#' "$list"
    else
        echo "fuzz cgi app tests/support"
    fi
}

# The file an object of BUILD named PATH in a link map is: PATH is relative
# to the folder the link ran in, the map's folder (Makefiles) or BUILD (Ninja).
fuzz_build_file() { # build mapdir path
    local p
    if [[ $3 == /* ]]; then set -- "$3"; else set -- "$2/$3" "$1/$3"; fi
    for p; do
        [[ -f $p ]] || continue
        realpath -- "$p"
        return 0
    done
    return 1
}

# The objects of BUILD a target was linked from, one a line: those named on
# the command line and the archive members the linker pulled in, as GNU ld's
# map lists them. Members of one name (an archive keeps base names only) are
# told apart by the symbol that pulled them in.
fuzz_map_objects() { # build map
    local build map mapdir kind a b c archive dir member symbol defining cand
    build=$(realpath -- "$1") map=$2 mapdir=$(dirname -- "$(realpath -- "$2")")
    if ! grep -q '^Archive member included to satisfy reference by file (symbol)$' "$map"; then
        echo "scripts/lib/fuzz.sh: $map is no GNU ld map with archive members" >&2
        return 1
    fi
    while IFS=$'\t' read -r kind a b c; do
        if [[ $kind == load ]]; then
            a=$(fuzz_build_file "$build" "$mapdir" "$a") || continue
            [[ $a == "$build"/* ]] && echo "$a"
            continue
        fi
        # member ARCHIVE MEMBER SYMBOL
        archive=$(fuzz_build_file "$build" "$mapdir" "$a") || continue
        [[ $archive == "$build"/* ]] || continue
        member=$b symbol=$c
        # CMake keeps an archive's objects in CMakeFiles/NAME.dir beside libNAME.a.
        a=${archive##*/} a=${a#lib} a=${a%.a}
        dir=$(dirname -- "$archive")/CMakeFiles/$a.dir
        mapfile -t cand < <(find "$dir" -type f -name "$member" | sort)
        if ((${#cand[@]} == 0)); then
            echo "scripts/lib/fuzz.sh: no object $member under $dir" >&2
            return 1
        fi
        if ((${#cand[@]} > 1)); then
            defining=()
            for a in "${cand[@]}"; do
                # (grep reads it all: no broken pipe under pipefail)
                if nm -C -g --defined-only -- "$a" | cut -d' ' -f3- | grep -xF -- "$symbol" >/dev/null; then
                    defining+=("$a")
                fi
            done
            # None found: every one of that name, to be safe.
            ((${#defining[@]} == 0)) || cand=("${defining[@]}")
        fi
        printf '%s\n' "${cand[@]}"
    done < <(awk '
        /^Archive member included to satisfy reference by file \(symbol\)$/ { members = 1; next }
        /^(Allocating common symbols|Discarded input sections|Memory Configuration|Linker script and memory map|As-needed library included)/ { members = 0 }
        members && /^[^ \t]/ {
            # "ARCHIVE(MEMBER)  FILE (SYMBOL)", the member alone on its line when long
            split($1, m, "(")
            pending = m[1] "\t" substr($1, length(m[1]) + 2, length($1) - length(m[1]) - 2)
            if (NF == 1) next
            $1 = ""
        }
        members && pending != "" && NF > 0 {
            line = $0
            sub(/^[ \t]*[^ \t]+ \(/, "", line)
            sub(/\)$/, "", line)
            print "member\t" pending "\t" line
            pending = ""
            next
        }
        /^LOAD / && $2 ~ /\.o$/ { print "load\t" $2 }
    ' "$map")
}

fuzz_manifest() { # build target
    local build=$1 map=$1/fuzz/$2.map root objects o
    root=$(git rev-parse --show-toplevel)
    if [[ ! -f $map ]]; then
        echo "scripts/lib/fuzz.sh: no link map $map (is $2 a target of this build?)" >&2
        return 1
    fi
    objects=$(fuzz_map_objects "$build" "$map") || return 1
    for o in $objects; do
        if [[ -f $o.d ]]; then
            # "OBJECT: SOURCE HEADER ... \" over several lines
            sed -e 's/\\$//' -e '1s/^[^:]*://' "$o.d"
        elif [[ -f $build/build.ninja ]]; then
            # Ninja moves the dependency files into its own log.
            ninja -C "$build" -t deps "$(realpath --relative-to="$build" -- "$o")" | sed 1d
        else
            echo "scripts/lib/fuzz.sh: $o has no dependency file $o.d" >&2
            return 1
        fi
    done | tr -s ' \t' '\n' | grep -v '^$' | sort -u |
        (cd "$root" && xargs -r realpath -m --relative-base=. --) |
        grep -v '^/' | sort -u | (cd "$root" && fuzz_not_ignored)
    # shellcheck disable=SC2086  # the objects are words
    fuzz_object_flags "$build" $objects
}

# One "# flags ..." line per distinct set of options the objects were compiled
# with (the build's compile_commands.json), less what names a file or folder
# (sources, outputs, dependency files, include folders), so that the line is
# the same in any build folder on any machine.
fuzz_object_flags() { # build object...
    python3 - "$@" <<'PY'
import json, os, shlex, sys
build, objects = sys.argv[1], set(os.path.realpath(o) for o in sys.argv[2:])
try:
    entries = json.load(open(os.path.join(build, "compile_commands.json")))
except OSError:
    sys.exit("scripts/lib/fuzz.sh: %s has no compile_commands.json (CMAKE_EXPORT_COMPILE_COMMANDS)" % build)
with_file = {"-o", "-c", "-MT", "-MF", "-MQ", "-I", "-isystem", "-iquote", "-idirafter"}
found, lines = set(), set()
for e in entries:
    words = e["arguments"] if "arguments" in e else shlex.split(e["command"])
    # The object: "output" where CMake writes it, else the word after -o.
    out = e.get("output") or next((b for a, b in zip(words, words[1:]) if a == "-o"), "")
    out = os.path.realpath(os.path.join(e["directory"], out))
    if out not in objects:
        continue
    found.add(out)
    kept, skip = [], False
    for w in words[1:]:
        if skip:
            skip = False
        elif w in with_file:
            skip = True
        elif w in ("-MD", "-MMD") or w.startswith(("-I", "-isystem")) or w == e["file"]:
            pass
        else:
            kept.append(w)
    lines.add("# flags " + " ".join(kept))
missing = objects - found
if missing:
    sys.exit("scripts/lib/fuzz.sh: no compile command for %s" % " ".join(sorted(missing)))
print("\n".join(sorted(lines)))
PY
}

# The lines of standard input that git does not ignore (a build folder inside
# the tree).
fuzz_not_ignored() {
    local paths ignored
    paths=$(cat)
    [[ -n $paths ]] || return 0
    ignored=$(git check-ignore --stdin <<<"$paths" || true)
    grep -vxF -f <(echo "$ignored") <<<"$paths" || true
}

fuzz_current_commit() { # target
    # shellcheck disable=SC2046  # the paths are words
    git log -1 --format=%H -- $(fuzz_paths "$1")
}

fuzz_piece_counts() { # target commit current
    [[ $2 != *-dirty ]] || return 1
    git cat-file -e "$2^{commit}" 2>/dev/null || return 1
    [[ -n $3 ]] || return 1
    git merge-base --is-ancestor "$3" "$2" || return 1
    # shellcheck disable=SC2046  # the paths are words
    git diff --quiet "$2" HEAD -- $(fuzz_paths "$1")
}

fuzz_counted() { # target [log]
    local log=${2:-$FUZZ_LOG_DEFAULT} current date target commit runs findings
    local total=0 pieces=0 found=0
    current=$(fuzz_current_commit "$1")
    if [[ -f $log ]]; then
        while read -r date target commit runs findings _; do
            [[ -z ${date:-} || $date == \#* || $target != "$1" ]] && continue
            [[ $runs =~ ^[0-9]+$ && $findings =~ ^[0-9]+$ ]] || continue
            fuzz_piece_counts "$1" "$commit" "$current" || continue
            total=$((total + runs)) pieces=$((pieces + 1)) found=$((found + findings))
        done <"$log"
    fi
    echo "$total $pieces $found"
}
