# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# The README's set-up, from its marked block, returns at once with no daemon, the unit active as _agent, "Waiting for adapter", and the wait writes nothing at priority warning, its first round at notice; a reinstall returns while the agent waits, and restarts it.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
phase_start
setup_started=$(date +%s)
run_readme_block service-setup
took=$(($(date +%s) - setup_started))
[ "$took" -le 20 ] || fail "with no daemon, the README's set-up took $took s"
has_property agent ActiveState active || fail "systemctl enable --now left the unit $(property agent ActiveState)"
wait_for 30 "the agent's wait for an adapter" has_property agent StatusText "Waiting for adapter"
in_container systemctl status --no-pager -n 0 agent.service >"$work/status" || true
grep -q -F 'Status: "Waiting for adapter"' "$work/status" || fail "systemctl status while waiting: $(cat "$work/status")"
note_agent
[ "$(in_container stat -c %U "/proc/$pid")" = _agent ] || fail "the agent runs as $(in_container stat -c %U "/proc/$pid")"
ok "systemctl enable --now returned in $took s with no daemon: active, \"Waiting for adapter\", the agent run by _agent"
# A routine wait, a round a second: journalctl -p warning shows none of it,
# -p notice its first round alone.
waited() {
    [ "$(agent_lines info..info | grep -c -x -F "Waiting for adapter...")" -ge 2 ]
}
wait_for 30 "three rounds of the wait" waited
agent_lines warning >"$work/warnings"
[ ! -s "$work/warnings" ] || fail "the wait for an adapter wrote at priority warning: $(cat "$work/warnings")"
agent_lines notice..notice >"$work/notices"
{ [ "$(grep -c -x -F "Waiting for adapter..." "$work/notices")" -eq 1 ] &&
    grep -q -x -F "Can't find adapter hci0" "$work/notices"; } ||
    fail "not the wait's first round at priority notice: $(cat "$work/notices")"
ok "the wait wrote nothing at priority warning; its first round at notice, $(agent_lines info..info | grep -c -x -F "Waiting for adapter...") more at info"
before=$(property agent MainPID)
reinstall_started=$(date +%s)
apt_get install --reinstall "$agent_deb"
took=$(($(date +%s) - reinstall_started))
[ "$took" -le 30 ] || fail "the reinstall took $took s while the agent waited"
[ "$(property agent MainPID)" != "$before" ] || fail "the reinstall did not restart the agent"
wait_for 30 "the restarted agent's wait" has_property agent StatusText "Waiting for adapter"
note_agent
ok "a reinstall returned in $took s while the agent waited, and restarted it"
