# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# An upgrade restarts the registered agent, which registers again; dpkg unpacks /etc/agent with its mode 700.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
# dpkg unpacks the passkey folder with the package's mode, not for a moment
# with another.
in_container dpkg --unpack "$agent_deb" >"$work/dpkg.log" 2>&1 || fail "dpkg --unpack: $(cat "$work/dpkg.log")"
[ "$(in_container stat -c %a /etc/agent)" = 700 ] || fail "the unpacked /etc/agent is of mode $(in_container stat -c %a /etc/agent)"
in_container dpkg --configure agent >"$work/dpkg.log" 2>&1 || fail "dpkg --configure: $(cat "$work/dpkg.log")"
daemon_passed vorra-sim-restarted
# The daemon names each agent by its path, which holds its process id.
registered=$(journal_of vorra-sim-restarted | sed -n 's|^.* called RegisterAgent(object_path /org/vorra/agent_\([0-9]*\),.*|\1|p')
[ "$(echo "$registered" | sort -u | wc -l)" -eq 2 ] || fail "not two agents registered with the last daemon: $registered"
# The daemon has played its scenario and gone: the agent waits again.
wait_for 30 "the agent's wait after the daemon's end" has_property agent StatusText "Waiting for adapter"
ok "the upgrade restarted the registered agent, which registered again"
