# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# Five departures of the daemon, one every 3 s, each bridged: the agent ends with status 0, waits and registers with the next daemon.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
phase_start
start_unit agent.service
start_daemon vorra-sim-flap0
wait_for 30 "the registration with vorra-sim-flap0" journal_has "called RegisterAgent(" vorra-sim-flap0
for restart in 1 2 3 4 5; do
    left=$(date +%s.%N)
    in_container systemctl stop "vorra-sim-flap$((restart - 1))"
    wait_for 30 "the agent's restart $restart" has_property agent NRestarts "$restart"
    if [ "$restart" -lt 5 ]; then
        start_daemon "vorra-sim-flap$restart"
    else
        start_daemon vorra-sim-restarted restarted
    fi
    wait_for 30 "the registration with daemon $restart" has_property agent StatusText "Agent registered on /org/vorra/hci0"
    note_agent
    # A daemon that goes every 3 s: five restarts in 15 s.
    sleep "$(awk -v left="$left" -v now="$(date +%s.%N)" 'BEGIN { w = left + 3 - now; print (w > 0 ? w : 0) }')"
done
wait_for 30 "the passkey's answer" journal_has "RequestPasskey(object_path $device) -> uint32 of ${#passkey} digits in " vorra-sim-restarted
{ [ "$(journal_count "Agent has been terminated" agent)" -eq 5 ] &&
    [ "$(journal_count "agent.service: Deactivated successfully." agent)" -eq 5 ]; } ||
    fail "the agent did not end with status 0 at each of the daemon's 5 departures: $(journal_of agent)"
! journal_has "Start request repeated too quickly." agent || fail "the daemon's restarts exhausted the start limit"
ok "5 departures of the daemon in $(($(date +%s) - ${phase%.*})) s, each bridged: the agent ended with status 0, waited and registered again"
