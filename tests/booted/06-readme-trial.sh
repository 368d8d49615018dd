# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# The README's trial, from its block: vorra-sim.service plays the example session against the agent, which passes; against an agent with another passkey it fails, its journal holding no PIN code or passkey that it got.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
phase_start
run_readme_block service-trial
# systemctl start returned once the session was played, and only with its
# verdict passed; the journal may show the last lines a moment later.
has_property vorra-sim Result success || fail "vorra-sim.service: $(cat "$work/service-trial.out")"
wait_for 30 "the verdict in the journal" journal_has "scenario passed: 5 of 5 answers as expected" vorra-sim
has_property vorra-sim UnitFileState static || fail "vorra-sim.service is $(property vorra-sim UnitFileState)"
ok "systemctl start vorra-sim.service played the example session against the agent: scenario passed"
# From here on the passkey is one that the poller can look for; the boot
# starts the agent with it. The example session, which expects 0000, fails
# against it, and tells in the journal how long the agent's answers were,
# never what they were.
in_container sh -e <<EOF
(umask 077 && echo $passkey >/etc/agent/passkey)
EOF
restart_unit agent.service
wait_for 30 "the agent's wait with the new passkey" has_property agent StatusText "Waiting for adapter"
phase_start
! start_unit vorra-sim.service 2>/dev/null || fail "vorra-sim.service passed with another passkey"
has_property vorra-sim Result exit-code || fail "vorra-sim.service ended with $(property vorra-sim Result): $(journal_of vorra-sim)"
wait_for 30 "the failed verdict in the journal" journal_has "scenario failed: 2 of 5 answers not as expected" vorra-sim
{ journal_has "-> string of ${#passkey} bytes in " vorra-sim &&
    journal_has "NOT as expected (wanted uint32 of 1 digit)" vorra-sim && ! journal_has "$passkey" vorra-sim; } ||
    fail "vorra-sim.service's journal: $(journal_of vorra-sim)"
ok "with another passkey it failed, its journal telling the answers' lengths, never the passkey"
