# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# agent.service and agent@hci1.service (the README's block) each register on their own adapter and answer with their own passkey file; agent@hci0.service and agent.service stop each other.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
phase_start
# agent.service waits again since the last daemon left.
wait_for 60 "agent.service's wait for an adapter" has_property agent StatusText "Waiting for adapter"
agent_pid=$(property agent MainPID)
start_daemon vorra-sim-adapters adapters
wait_for 30 "agent.service's registration" journal_has "RegisterAgent(object_path /org/vorra/agent_$agent_pid, string \"NoInputNoOutput\") on /org/vorra/hci0" vorra-sim-adapters
run_readme_block service-second-adapter
daemon_passed vorra-sim-adapters
{ journal_has "called FindAdapter(string \"hci1\") -> object_path /org/vorra/hci1" vorra-sim-adapters &&
    journal_has "string \"NoInputNoOutput\") on /org/vorra/hci1 -> ok" vorra-sim-adapters &&
    [ "$(journal_count " called RegisterAgent(" vorra-sim-adapters)" -eq 2 ]; } ||
    fail "not one registration on each adapter: $(journal_of vorra-sim-adapters)"
# Each agent was asked on its own adapter only, where it had registered.
{ journal_has "Pincode request for device /org/vorra/hci1/dev_2" agent@hci1 &&
    ! journal_has "Pincode request for device /org/vorra/hci0/" agent@hci1 &&
    journal_has "Pincode request for device /org/vorra/hci0/dev_1" agent &&
    ! journal_has "Pincode request for device /org/vorra/hci1/" agent; } ||
    fail "the agents' requests: $(journal_of agent agent@hci1)"
rate agent@hci1.service
ok "each registered on its adapter and answered with its own passkey file; agent@hci1.service rated $exposure"
# agent@hci0.service would serve agent.service's adapter: each stops the
# other.
in_container sh -e <<EOF
(umask 077 && echo $passkey >/etc/agent/hci0.passkey)
EOF
start_unit agent@hci0.service
{ has_property agent@hci0 ActiveState active && has_property agent ActiveState inactive; } ||
    fail "agent@hci0.service is $(property agent@hci0 ActiveState), agent.service $(property agent ActiveState)"
start_unit agent.service
{ has_property agent ActiveState active && has_property agent@hci0 ActiveState inactive; } ||
    fail "agent.service is $(property agent ActiveState), agent@hci0.service $(property agent@hci0 ActiveState)"
in_container rm /etc/agent/hci0.passkey
ok "agent@hci0.service and agent.service: starting either stopped the other"
