# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# The packages install the units where systemd reads them, neither enabled nor started, for this systemd without a warning, for the system user _agent that they create; /etc/agent is root's alone; systemd-analyze security rates the units at most 1.0.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
fragment=$(property agent FragmentPath)
# Debian 12's systemd names the packaged file by its merged-/usr alias
# /lib/systemd/system.
{ [ -n "$fragment" ] && [ "$(in_container readlink -f "$fragment")" = /usr/lib/systemd/system/agent.service ]; } ||
    fail "systemd reads the unit from ${fragment:-nowhere}, not the packaged /usr/lib/systemd/system/agent.service"
{ has_property agent UnitFileState disabled && has_property agent ActiveState inactive; } ||
    fail "the package enabled or started the unit: $(in_container systemctl status --no-pager agent)"
ok "systemd reads the packaged unit ($fragment), disabled and inactive after the install and its tests"
# The units are built for this system's systemd: a back-off between
# restarts from systemd 254 on, a fixed delay before it, where the back-off's
# settings would be unknown keys. Neither its verify nor its loading of the
# units has anything to say.
systemd_version=$(in_container systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')
if [ "$systemd_version" -ge 254 ]; then
    expected_delays="RestartSec=1 RestartSteps=20 RestartMaxDelaySec=30"
else
    expected_delays="RestartSec=3"
fi
for unit in agent.service agent@.service vorra-sim.service; do
    if ! in_container systemd-analyze verify --man=no "/usr/lib/systemd/system/$unit" >"$work/verify" 2>&1 ||
        [ -s "$work/verify" ]; then
        fail "systemd-analyze verify $unit: $(cat "$work/verify")"
    fi
done
for unit in agent.service agent@.service; do
    delays=$(in_container grep -E '^Restart(Sec|Steps|MaxDelaySec)=' "/usr/lib/systemd/system/$unit" | tr '\n' ' ')
    [ "$delays" = "$expected_delays " ] || fail "$unit waits $delays between restarts under systemd $systemd_version"
done
in_container journalctl --no-pager -q -o cat -b -p warning >"$work/boot-warnings"
! grep -E '(agent|agent@|vorra-sim)\.service:[0-9]+: ' "$work/boot-warnings" ||
    fail "systemd warned about the units: $(grep -E '(agent|agent@|vorra-sim)\.service:[0-9]+: ' "$work/boot-warnings")"
ok "systemd $systemd_version takes the units without a word, with $expected_delays between restarts"
user=$(in_container getent passwd _agent) || fail "the package created no user _agent"
uid=$(echo "$user" | cut -d: -f3)
{ [ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] && [ "${user##*:}" = /usr/sbin/nologin ] &&
    has_property agent User _agent; } || fail "the unit's user: $user, $(property agent User)"
ok "the unit runs as _agent, a system user without a login: $user"
# The passkey folder is the package's and root's alone: a passkey file
# written there with a careless umask is still unreadable to other users.
{ [ "$(in_container stat -c '%a %U %G' /etc/agent)" = "700 root root" ] &&
    in_container dpkg-query -S /etc/agent | grep -q -x 'agent: /etc/agent'; } ||
    fail "/etc/agent: $(in_container stat -c '%a %U %G' /etc/agent), $(in_container dpkg-query -S /etc/agent)"
in_container sh -c 'umask 022 && echo careless >/etc/agent/careless'
! in_container setpriv --reuid=nobody --regid=nogroup --clear-groups cat /etc/agent/careless 2>/dev/null ||
    fail "nobody reads a file of mode $(in_container stat -c %a /etc/agent/careless) in /etc/agent"
in_container rm /etc/agent/careless
ok "/etc/agent is the package's, of mode 700: a file of mode 644 in it is root's alone"
rate agent.service
agent_exposure=$exposure
rate vorra-sim.service
ok "systemd-analyze security: agent.service $agent_exposure, vorra-sim.service $exposure"

in_container chown -R nobody:nogroup /var/lib/passkey-poll
in_container chmod 700 /var/lib/passkey-poll
start_poller
