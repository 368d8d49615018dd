#!/bin/sh
# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# The units that cmake --install writes into a scratch prefix, agent.service,
# agent@.service and vorra-sim.service, pass systemd-analyze verify and are
# rated at an exposure of at most 1.0 by systemd-analyze security. Both
# start a service manager of their own, which needs /run/systemd: where the
# system has none (a build root), only root can make it, so the test is
# labelled root.
# Usage: unit_analysis_test.sh CMAKE BUILD-DIR
set -eu
cmake=$1
build_dir=$2

# shellcheck source=SCRIPTDIR/harness/script_test_support.sh
. "$(dirname "$0")/harness/script_test_support.sh"
require_tools "install the package systemd" systemd-analyze

prefix=$tmp/prefix
install_into "$cmake" "$build_dir" "$prefix"
if [ ! -d /run/systemd ] && [ "$(id -u)" -ne 0 ]; then
    echo "FAIL: systemd-analyze needs /run/systemd, which is missing and only root can make: run it as root"
    exit 1
fi

exposure=0
for name in agent.service agent@.service vorra-sim.service; do
    unit=$prefix/lib/systemd/system/$name
    if ! systemd-analyze verify --man=no "$unit" >"$tmp/verify" 2>&1 || [ -s "$tmp/verify" ]; then
        fail "systemd-analyze verify --man=no $unit: $(cat "$tmp/verify")"
    fi
    # --threshold counts in tenths: an overall exposure of at most 1.0.
    if ! systemd-analyze security --offline=true --threshold=10 --no-pager "$unit" >"$tmp/security" 2>&1; then
        fail "systemd-analyze security --offline=true $name: $(grep -i 'overall exposure' "$tmp/security" || cat "$tmp/security")"
    fi
    rated=$(sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*$/\1/p' "$tmp/security")
    [ -n "$rated" ] || fail "systemd-analyze security gave $name no overall exposure: $(cat "$tmp/security")"
    exposure=$(awk -v a="$exposure" -v b="${rated:-0}" 'BEGIN { print (b > a ? b : a) }')
done

[ "$status" -ne 0 ] || echo "the installed units verify, exposure at most $exposure"
exit "$status"
