#!/usr/bin/env bash
# --help for the scripts under scripts/: a script's usage is the comment block
# at its top (after the #! line), printed as it stands.
#   source "$(dirname "$0")/lib/help.sh"
#   help_if_asked "$0" "$@"        # prints the usage and exits 0 on -h or --help
#   usage_error "$0" "what is wrong"   # the message on stderr, exit 2
script_usage() { # script
    awk 'NR == 1 && /^#!/ { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$1"
}

help_if_asked() { # script args...
    local self=$1 arg
    shift
    for arg in "$@"; do
        if [[ $arg == --help || $arg == -h ]]; then
            script_usage "$self"
            exit 0
        fi
    done
}

usage_error() { # script message
    echo "${1#./}: $2 (see: $1 --help)" >&2
    exit 2
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    # Run rather than sourced: only --help has a meaning.
    help_if_asked "$0" "$@"
    usage_error "$0" "is sourced by the scripts, not run"
fi
