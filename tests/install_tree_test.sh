#!/bin/sh
# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# cmake --install into a scratch prefix and into the prefix /usr (under
# DESTDIR, as a package installs) puts exactly the files there that the
# packages' lists in debian/ name (the programs in bin, the man pages in
# man1, the bus policies of the agent and of the simulated daemon in
# dbus-1/system.d, the agent's user in lib/sysusers.d, the units
# agent.service, agent@.service and vorra-sim.service in
# lib/systemd/system, the example scenario in share/vorra-sim); the agent's
# units name the installed agent, their adapters and that user, and
# vorra-sim.service the installed vorra-sim, with the answers hidden from
# its log, and the example scenario, which vorra-sim accepts
# (systemd-analyze checks them in unit_analysis_test.sh); systemd-sysusers
# makes a system user of it, whom the agent's bus policy names; with another CMAKE_INSTALL_BINDIR the agent goes there and the
# unit names it there.
# Usage: install_tree_test.sh CMAKE BUILD-DIR SOURCE-DIR
set -eu
cmake=$1
build_dir=$2
source_dir=$3

# shellcheck source=SCRIPTDIR/harness/script_test_support.sh
. "$(dirname "$0")/harness/script_test_support.sh"
require_tools "install the package systemd" systemd-sysusers

prefix=$tmp/prefix
install_into "$cmake" "$build_dir" "$prefix"

# The packaged files, as paths from the root (usr/bin/agent); those below
# usr/ go below any other prefix without it.
packaged_files "$source_dir/debian" | sort >"$tmp/packaged"
[ -s "$tmp/packaged" ] || fail "the lists in $source_dir/debian name no file"
(cd "$prefix" && find . -type f | sort) >"$tmp/files"
sed 's|^usr/||; s|^|./|' "$tmp/packaged" | sort | diff -u - "$tmp/files" ||
    fail "the install tree in $prefix holds other files than the packages' lists name"
for program in agent vorra-sim; do
    [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
done

"$prefix/bin/agent" --help >"$tmp/help" || fail "the installed agent's --help failed"
[ "$(head -n 1 "$tmp/help")" = "Bluetooth agent ver 1.0" ] || fail "the installed agent's --help: $(cat "$tmp/help")"
"$prefix/bin/vorra-sim" --help | grep -q '^Usage: vorra-sim' || fail "the installed vorra-sim's --help"

# The restart delays of the systemd the build is for: a back-off from
# systemd 254 on, a fixed delay before it (the option AGENT_RESTART_BACKOFF).
if grep -q -x 'AGENT_RESTART_BACKOFF:BOOL=ON' "$build_dir/CMakeCache.txt"; then
    restart_lines='RestartSec=1 RestartSteps=20 RestartMaxDelaySec=30'
else
    restart_lines='RestartSec=3'
fi
# The two units from the one template, each with the adapter it serves and
# its passkey file.
while read -r name adapter passkey_file; do
    unit=$prefix/lib/systemd/system/$name
    grep -q -x -F "ExecStart=/bin/sh -c 'exec $prefix/bin/agent --adapter \"\$\$1\" --capabilites NoInputNoOutput - <\"%d/passkey\"' sh $adapter" "$unit" ||
        fail "$name: its ExecStart does not run $prefix/bin/agent for the adapter $adapter with the passkey credential on its standard input"
    # shellcheck disable=SC2086 # one word a line
    for line in 'Type=notify' 'NotifyAccess=main' 'User=_agent' "LoadCredential=passkey:$passkey_file" \
        "ConditionFileNotEmpty=$passkey_file" 'Restart=always' $restart_lines 'StartLimitIntervalSec=0'; do
        grep -q -x -F "$line" "$unit" || fail "$name lacks $line"
    done
    restarts=$(grep -E '^(Restart[A-Za-z]*|StartLimit[A-Za-z]*)=' "$unit" | tr '\n' ' ')
    [ "$restarts" = "StartLimitIntervalSec=0 Restart=always $restart_lines " ] ||
        fail "$name restarts with $restarts, not StartLimitIntervalSec=0 Restart=always $restart_lines"
    # No process of the unit signals another: the instances share their user.
    grep -q -x -F 'SystemCallFilter=~kill tkill tgkill rt_sigqueueinfo rt_tgsigqueueinfo pidfd_open pidfd_send_signal process_vm_readv process_vm_writev' "$unit" ||
        fail "$name lets its processes signal others"
    # Ready in moments, so that the boot and dpkg never wait for an adapter.
    ! grep -q -E '^(TimeoutStartSec|TimeoutSec)=|^(After|Before)=.*multi-user\.target' "$unit" ||
        fail "$name waits at the start, or is ordered against the boot's end: $(grep -E '^(Timeout|After|Before)' "$unit")"
    ! grep -q -E '^(Environment|EnvironmentFile|PassEnvironment|SetCredential)=' "$unit" ||
        fail "$name hands the agent an environment or a credential of its own"
done <<'UNITS'
agent.service hci0 /etc/agent/passkey
agent@.service %I /etc/agent/%i.passkey
UNITS
# The simulated daemon's unit plays the installed example session, which
# vorra-sim accepts; never enabled, it has nothing to install.
sim_unit=$prefix/lib/systemd/system/vorra-sim.service
grep -q -x -F "ExecStart=$prefix/bin/vorra-sim --hide-answers --timeout 60 --file $prefix/share/vorra-sim/example.scenario" "$sim_unit" ||
    fail "vorra-sim.service does not play $prefix/share/vorra-sim/example.scenario with $prefix/bin/vorra-sim, its answers hidden"
! grep -q '^\[Install\]' "$sim_unit" || fail "vorra-sim.service can be enabled"
# A scenario that it refuses ends it before it looks for the bus.
! "$prefix/bin/vorra-sim" --address unix:path=/nonexistent --file "$prefix/share/vorra-sim/example.scenario" >"$tmp/sim" 2>&1 ||
    fail "vorra-sim found a bus at unix:path=/nonexistent"
grep -q '^vorra-sim: cannot connect to unix:path=/nonexistent' "$tmp/sim" || fail "vorra-sim refuses the example scenario: $(cat "$tmp/sim")"

# The instance's name is checked before anything else: the adapter's name
# that the agent gets (%I) must be the instance itself (%i).
grep -q -E '^ExecCondition=/bin/sh -c .* sh %i %I$' "$prefix/lib/systemd/system/agent@.service" ||
    fail "agent@.service does not check its instance name"
! grep -q '^ExecCondition=' "$prefix/lib/systemd/system/agent.service" || fail "agent.service has an ExecCondition"

# agent@hci0.service serves agent.service's adapter: they exclude each other.
grep -q -x 'Conflicts=agent@hci0.service' "$prefix/lib/systemd/system/agent.service" ||
    fail "agent.service does not conflict with agent@hci0.service"
! grep -q '^Conflicts=' "$prefix/lib/systemd/system/agent@.service" || fail "agent@.service conflicts with a unit"

# The unit's user, as systemd-sysusers creates it from the installed file in
# a scratch root: a system user without a login, whom the installed bus
# policy names.
sysroot=$tmp/sysroot
mkdir -p "$sysroot/etc"
if ! systemd-sysusers --root="$sysroot" "$prefix/lib/sysusers.d/agent.conf" >"$tmp/sysusers" 2>&1; then
    fail "systemd-sysusers $prefix/lib/sysusers.d/agent.conf: $(cat "$tmp/sysusers")"
fi
user_line=$(grep '^_agent:' "$sysroot/etc/passwd" 2>/dev/null) || fail "systemd-sysusers created no user _agent"
uid=$(echo "$user_line" | cut -d: -f3)
{ [ -n "$uid" ] && [ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] && [ "${user_line##*:}" = /usr/sbin/nologin ]; } ||
    fail "_agent is no system user without a login: $user_line"
grep -q -F '<policy user="_agent">' "$prefix/share/dbus-1/system.d/agent.conf" ||
    fail "the agent's bus policy does not name _agent: $(cat "$prefix/share/dbus-1/system.d/agent.conf")"

# A package's install: the prefix /usr, staged under DESTDIR, holds the
# packaged files where the packages have them.
staging=$tmp/staging
if ! DESTDIR=$staging "$cmake" --install "$build_dir" --prefix /usr >"$tmp/staging.log" 2>&1; then
    cat "$tmp/staging.log"
    echo "FAIL: DESTDIR=$staging cmake --install --prefix /usr failed"
    exit 1
fi
(cd "$staging" && find . -type f | sed 's|^\./||' | sort) | diff -u "$tmp/packaged" - ||
    fail "the install into the prefix /usr holds other files than the packages' lists name"
grep -q "^ExecStart=/bin/sh -c 'exec /usr/bin/agent " "$staging/usr/lib/systemd/system/agent.service" ||
    fail "the prefix /usr: no unit in /usr/lib/systemd/system that runs /usr/bin/agent: $(cd "$staging" && find . -name agent.service)"

# A build of the agent alone, so that this stays quick: the install scripts
# of its folder and of system/ run alone, as cmake --install
# runs them.
bindir=libexec/agent-programs
other=$tmp/other-bindir
install_with_other_bindir() {
    "$cmake" -S "$source_dir" -B "$other/build" -DAGENT_BUILD_TESTS=OFF -DCMAKE_INSTALL_BINDIR=$bindir &&
        "$cmake" --build "$other/build" --target agent &&
        "$cmake" -DCMAKE_INSTALL_PREFIX="$other/prefix" -P "$other/build/src/cmake_install.cmake" &&
        "$cmake" -DCMAKE_INSTALL_PREFIX="$other/prefix" -P "$other/build/system/cmake_install.cmake"
}
if ! install_with_other_bindir >"$tmp/other.log" 2>&1; then
    cat "$tmp/other.log"
    echo "FAIL: the build and install with CMAKE_INSTALL_BINDIR=$bindir failed"
    exit 1
fi
[ -x "$other/prefix/$bindir/agent" ] || fail "CMAKE_INSTALL_BINDIR=$bindir: no agent in $bindir"
grep -q "^ExecStart=/bin/sh -c 'exec $other/prefix/$bindir/agent " "$other/prefix/lib/systemd/system/agent.service" ||
    fail "CMAKE_INSTALL_BINDIR=$bindir: the unit does not run $other/prefix/$bindir/agent"

[ "$status" -ne 0 ] || echo "the install tree holds the packaged files and follows its bindir"
exit "$status"
