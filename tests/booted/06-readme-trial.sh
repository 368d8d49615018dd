# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# The README's trial, from its block: vorra-sim.service plays the example session against the agent, which passes.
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
# starts the agent with it.
in_container sh -e <<EOF
(umask 077 && echo $passkey >/etc/agent/passkey)
EOF
