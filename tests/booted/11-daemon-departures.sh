# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# Ten departures of the daemon, each as soon as the agent has registered, never fail the unit: the agent ends with status 0 each time, and starts again after the delay, waits and registers with the next daemon.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
phase_start
# A start by hand: systemd counts the delays from here.
start_unit agent.service
departures=10
departure=1
while [ "$departure" -le "$departures" ]; do
    # The next daemon is there before the agent starts again.
    start_daemon "vorra-sim-departure$departure" departure
    wait_for 60 "the registration with daemon $departure" journal_has " called RegisterAgent(" "vorra-sim-departure$departure"
    daemon_passed "vorra-sim-departure$departure"
    note_registered_agents "vorra-sim-departure$departure"
    departure=$((departure + 1))
done
start_daemon vorra-sim-restarted restarted
wait_for 60 "the registration with the last daemon" journal_has " called RegisterAgent(" vorra-sim-restarted
note_agent
# One start a departure; a start that systemd itself fails (under load,
# systemd 257 may fail to spawn its executor) costs another delay, never
# the unit.
[ "$(property agent NRestarts)" -ge "$departures" ] ||
    fail "$(property agent NRestarts) restarts for $departures departures: $(journal_of agent | grep -v -E 'request for device|^Waiting for adapter|^Can.t find adapter|^The name ')"
wait_for 30 "the passkey's answer" journal_has "RequestPasskey(object_path $device) -> uint32 of ${#passkey} digits in " vorra-sim-restarted
{ [ "$(journal_count "Agent has been terminated" agent)" -eq "$departures" ] &&
    [ "$(journal_count "agent.service: Deactivated successfully." agent)" -eq "$departures" ]; } ||
    fail "the agent did not end with status 0 at each of the daemon's $departures departures: $(journal_of agent)"
{ ! journal_has "start-limit-hit" agent && ! journal_has "Start request repeated too quickly." agent; } ||
    fail "the daemon's departures failed the unit: $(journal_of agent)"
ok "$departures departures of the daemon in $(($(date +%s) - ${phase%.*})) s, $(property agent NRestarts) restarts, each bridged: the agent ended with status 0, started again, waited and registered with the next"
