# shellcheck shell=sh
# shellcheck disable=SC2034 # status is read by the tests that source this
# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# Sourced by the shell tests: require_tools HINT TOOL... fails the test when a
# tool is missing; every test gets a scratch directory $tmp, removed on exit,
# and fail(), which marks the test failed and goes on.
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

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
fail() {
    echo "FAIL: $*"
    status=1
}
