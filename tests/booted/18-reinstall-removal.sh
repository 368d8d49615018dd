# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# A reinstall restarts the instance, and the removal returns while the agents wait, stops both, and keeps the passkey files, the enablement and the user.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
wait_for 30 "agent@hci1.service's wait after the daemon's end" has_property agent@hci1 StatusText "Waiting for adapter"
instance=$(property agent@hci1 MainPID)
agents="$agents $instance"
apt_get install --reinstall "$agent_deb"
[ "$(property agent@hci1 MainPID)" != "$instance" ] || fail "the reinstall did not restart agent@hci1.service"
removal_started=$(date +%s)
apt_get remove agent
took=$(($(date +%s) - removal_started))
[ "$took" -le 30 ] || fail "the removal took $took s while the agents waited"
{ has_property agent ActiveState inactive && has_property agent@hci1 ActiveState inactive; } ||
    fail "the removed agents are still $(property agent ActiveState) and $(property agent@hci1 ActiveState)"
ok "the reinstall restarted agent@hci1.service; the removal returned in $took s while the agents waited, and stopped both"
# The removal keeps what a reinstall takes up again: the passkey files, the
# folder's mode, the units' enablement and the user.
{ in_container test -s /etc/agent/passkey && in_container test -s /etc/agent/hci1.passkey &&
    in_container dpkg-statoverride --list /etc/agent | grep -q -x 'root root 700 /etc/agent' &&
    in_container test -L /etc/systemd/system/multi-user.target.wants/agent.service &&
    in_container test -L /etc/systemd/system/multi-user.target.wants/agent@hci1.service &&
    in_container getent passwd _agent >/dev/null; } ||
    fail "after the removal: $(in_container ls -l /etc/agent /etc/systemd/system/multi-user.target.wants 2>&1)"
ok "the removal kept the passkey files, /etc/agent's mode, the units' enablement and the user _agent"
