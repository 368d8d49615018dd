#!/bin/sh
# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# The man pages: mandoc's lint at warning level finds nothing, man renders
# them without a complaint, and they document every option of the programs.
# DOC-DIR is the build's doc/, where the pages have the project's version.
# Usage: man_pages_test.sh DOC-DIR AGENT-SOURCE VORRA-SIM
set -eu
doc_dir=$1
agent_source=$2
sim=$3

. "$(dirname "$0")/harness/script_test_support.sh"
require_tools "install the packages mandoc and man-db" mandoc man

for page in "$doc_dir/agent.1" "$doc_dir/vorra-sim.1"; do
    # mandoc prints what it finds; its exit status alone says less.
    mandoc -T lint -W warning "$page" >"$tmp/lint" 2>&1 || true
    [ ! -s "$tmp/lint" ] || fail "mandoc -T lint -W warning $page: $(cat "$tmp/lint")"
    if ! MANWIDTH=80 LC_ALL=C man -l "$page" >"$tmp/rendered" 2>"$tmp/err"; then
        fail "man -l $page failed: $(cat "$tmp/err")"
    fi
    [ ! -s "$tmp/err" ] || fail "man -l $page complained: $(cat "$tmp/err")"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
        grep -q "^$section\$" "$tmp/rendered" || fail "$page renders without the section $section"
    done
done

# Long options as the page's source writes them: every hyphen escaped.
documents_option() {
    grep -q -F -- "$(printf '%s' "$2" | sed 's/-/\\-/g')" "$1"
}

agent_options=$(sed -n 's/^ *{"\([a-z-]*\)", *\(no\|required\)_argument.*/--\1/p' "$agent_source")
[ -n "$agent_options" ] || fail "no option table found in $agent_source"
for option in $agent_options; do
    documents_option "$doc_dir/agent.1" "$option" || fail "agent.1 does not document $option"
done

sim_options=$("$sim" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
[ -n "$sim_options" ] || fail "vorra-sim --help names no options"
for option in $sim_options; do
    documents_option "$doc_dir/vorra-sim.1" "$option" || fail "vorra-sim.1 does not document $option"
done

[ $status -ne 0 ] || echo "the man pages pass mandoc's lint, render, and document every option"
exit $status
