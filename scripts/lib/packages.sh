#!/usr/bin/env bash
# The Debian packages a script needs, sourced by scripts/test, scripts/bench and
# scripts/serve. Each package is named with a command or an absolute path it
# installs, which shows whether it is present:
#
#   source scripts/lib/packages.sh
#   need_package cmake cmake                        # package, command
#   need_package libgtest-dev /usr/include/gtest/gtest.h
#   need_packages_from scripts/test.d/web.deps      # "package probe" lines, # comments
#   install_needed scripts/test                     # the caller's name, for messages
#
# install_needed installs what is missing with apt-get when run as root
# (apt-get update first; the packages' services are not started); otherwise
# it names the packages and exits 2.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    # Run rather than sourced: only --help has a meaning.
    source "$(dirname "$0")/help.sh"
    help_if_asked "$0" "$@"
    usage_error "$0" "is sourced by the scripts, not run"
fi

missing_packages=()

need_package() { # package probe
    if [[ $2 == /* ]]; then
        [[ -e $2 ]] || missing_packages+=("$1")
    else
        command -v "$2" >/dev/null || missing_packages+=("$1")
    fi
}

need_packages_from() { # file of "package probe" lines
    local pkg probe
    while read -r pkg probe; do
        [[ -z ${pkg:-} || $pkg == \#* ]] && continue
        need_package "$pkg" "$probe"
    done <"$1"
}

install_needed() { # caller
    ((${#missing_packages[@]})) || return 0
    if [[ $(id -u) == 0 ]]; then
        echo "$1: installing ${missing_packages[*]}" >&2
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        # The servers among the packages are the tests' own to start, on
        # loopback ports: their install scripts must not start the system's
        # instances (Apache, nginx, lighttpd on port 80) where no policy says so.
        local policy=/usr/sbin/policy-rc.d own_policy=0
        if [[ ! -e $policy ]]; then
            printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && own_policy=1
        fi
        local rc=0
        apt-get install -y -qq --no-install-recommends "${missing_packages[@]}" >/dev/null || rc=$?
        ((own_policy)) && rm -f "$policy"
        ((rc == 0)) || exit "$rc"
    else
        echo "$1: missing packages: ${missing_packages[*]}" >&2
        echo "install them with: sudo apt-get install ${missing_packages[*]}" >&2
        exit 2
    fi
    missing_packages=()
}
