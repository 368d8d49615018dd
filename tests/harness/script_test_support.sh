# shellcheck shell=sh
# shellcheck disable=SC2034 # status is read by the tests that source this
# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# Sourced by the shell tests: require_tools HINT TOOL... fails the test when a
# tool is missing; install_into installs the build into a prefix, and
# packaged_files lists what the packages take from the install; every test gets a scratch directory $tmp, removed on exit, and
# fail(), which marks the test failed and goes on.
require_tools() {
    hint=$1
    shift
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "FAIL: $tool is missing: $hint (scripts/test does)"
            exit 1
        fi
    done
}

# install_into CMAKE BUILD-DIR PREFIX: cmake --install of the build into
# PREFIX; a failed install fails the test at once, with cmake's output.
install_into() {
    if ! "$1" --install "$2" --prefix "$3" >"$tmp/install.log" 2>&1; then
        cat "$tmp/install.log"
        echo "FAIL: cmake --install failed"
        exit 1
    fi
}

# packaged_files DEBIAN-DIR [PACKAGE...]: the files that the .install and
# .manpages lists of the packages (all of debian/control's by default) take
# from the install into the prefix /usr, one a line, as paths from the root
# (usr/bin/agent). debian/ is the one list of what CMake installs, and the
# tests compare the install trees and the packages with it.
packaged_files() {
    debian_dir=$1
    shift
    # shellcheck disable=SC2046 # one word a package name
    [ $# -gt 0 ] || set -- $(sed -n 's/^Package: *//p' "$debian_dir/control")
    for package in "$@"; do
        for list in "$debian_dir/$package.install" "$debian_dir/$package.manpages"; do
            [ ! -f "$list" ] || sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$list"
        done
    done
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
fail() {
    echo "FAIL: $*"
    status=1
}
