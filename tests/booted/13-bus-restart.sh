# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# A stop and start of the system bus, away for 5 s, never fails the unit: the agent fails to get on the bus ("Can't get on system bus") and starts again after each delay, and registers with the daemon once the bus is back.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
phase_start
# A start by hand: systemd counts the delays from here.
restart_unit agent.service
wait_for 30 "the agent's wait for an adapter" has_property agent StatusText "Waiting for adapter"
stopped=$(date +%s)
in_container systemctl stop dbus.socket dbus.service
wait_for 30 "the agent's failure to get on the bus" journal_has "Can't get on system bus" agent
away=$((stopped + 5 - $(date +%s)))
[ "$away" -le 0 ] || sleep "$away"
in_container systemctl start dbus.socket dbus.service
# logind stays behind on the bus that went, and a call that activates it
# would wait out the bus's timeout: it needs a restart too, as after any
# restart of the system bus.
in_container systemctl try-restart systemd-logind.service
start_daemon vorra-sim-bus departure
wait_for 60 "the registration once the bus was back" journal_has " called RegisterAgent(" vorra-sim-bus
daemon_passed vorra-sim-bus
{ ! journal_has "start-limit-hit" agent && ! journal_has "Start request repeated too quickly." agent; } ||
    fail "the bus's absence failed the unit: $(journal_of agent)"
ok "the bus away for 5 s: \"Can't get on system bus\" $(journal_count "Can't get on system bus" agent) times, the unit never failed, and the agent registered once the bus was back"
