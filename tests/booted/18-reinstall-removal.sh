# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# A reinstall restarts the instance, and the removal returns while the agents wait, and stops both.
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
