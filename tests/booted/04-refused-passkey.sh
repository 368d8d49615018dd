# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# A passkey that the agent refuses fails five starts, then the unit stays failed, and after the mend systemctl reset-failed lets it start.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
phase_start
# The file is not empty, but its first line is.
in_container sh -c 'rm -rf /etc/agent/passkey && (umask 077 && echo >/etc/agent/passkey)'
in_container systemctl start --no-block agent.service
wait_for 60 "the unit's failure" has_property agent ActiveState failed
wait_for 10 "the start limit" journal_has "Start request repeated too quickly." agent
starts=$(journal_count "Starting agent.service" agent)
refusals=$(journal_count "Invalid passkey" agent)
{ [ "$starts" -eq 5 ] && [ "$refusals" -eq 5 ]; } ||
    fail "$starts starts and $refusals times \"Invalid passkey\", not 5 and 5: $(journal_of agent)"
sleep 3
{ has_property agent ActiveState failed && [ "$(journal_count "Starting agent.service" agent)" -eq 5 ]; } ||
    fail "the failed unit started again"
# What the README tells the operator to do after the mend; the passkey goes
# on standard input, never on a command line.
in_container sh -e <<EOF
(umask 077 && echo $passkey >/etc/agent/passkey)
EOF
in_container systemctl reset-failed agent.service
in_container timeout 30 systemctl start agent.service || fail "systemctl start after reset-failed"
has_property agent ActiveState active || fail "after reset-failed the unit is $(property agent ActiveState)"
in_container systemctl stop agent.service
ok "5 starts with \"Invalid passkey\", then the unit stays failed; mended, reset-failed lets it start"
