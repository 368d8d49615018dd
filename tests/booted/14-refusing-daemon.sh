# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# A daemon that refuses every registration for its first 10 s never fails the unit: the agent ends at each refusal, starts again after the delay, and registers once the daemon takes it.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
phase_start
# A start by hand: systemd counts the delays from here.
restart_unit agent.service
refusing_since=$(date +%s)
start_daemon vorra-sim-refusing departure --refuse-registrations 10
wait_for 60 "the registration that the daemon took" journal_has "string \"NoInputNoOutput\") on /org/vorra/hci0 -> ok" vorra-sim-refusing
took=$(($(date +%s) - refusing_since))
daemon_passed vorra-sim-refusing
refused=$(journal_count "-> error org.vorra.Error.NotReady" vorra-sim-refusing)
{ [ "$refused" -ge 2 ] && [ "$(journal_count "Can't register agent" agent)" -eq "$refused" ] && [ "$took" -ge 10 ]; } ||
    fail "$refused refusals, registered after $took s: $(journal_of agent vorra-sim-refusing)"
{ ! journal_has "start-limit-hit" agent && ! journal_has "Start request repeated too quickly." agent; } ||
    fail "the refusals failed the unit: $(journal_of agent)"
ok "$refused registrations refused, each ending the agent; the unit never failed, and the agent registered after $took s"
