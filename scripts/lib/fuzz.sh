#!/usr/bin/env bash
# What scripts/fuzz and scripts/fuzz-totals share: the targets, the paths
# whose code a target runs, and which pieces of the campaign log count.
#
#   source scripts/lib/fuzz.sh
#   fuzz_paths TARGET              # the paths of the code TARGET runs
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
FUZZ_ALL_TARGETS="form_fuzz cookie_fuzz clean_fuzz page_fuzz multipart_fuzz accept_fuzz auth_fuzz accept_encoding_fuzz pairs_fuzz headers_fuzz mediatype_fuzz typed_fuzz fcgi_records_fuzz scgi_fuzz"
FUZZ_LOG_DEFAULT=fuzz/campaign.log

fuzz_paths() { # target
    # The target itself, what the targets share, the library, the page's
    # header and the references of tests/support; page_fuzz runs MAIN too.
    echo "fuzz/$1.cpp fuzz/env.h fuzz/property.h fuzz/CMakeLists.txt cgi app/page.h tests/support"
    [[ $1 != page_fuzz ]] || echo app/page.cpp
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
