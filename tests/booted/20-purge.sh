# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# The purge leaves nothing enabled, neither agent.service nor any instance of agent@.service, and forgets /etc/agent's mode; the passkey files and the user _agent stay.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
apt_get purge agent
links=$(in_container find /etc/systemd/system \( -lname '*/agent.service' -o -lname '*/agent@.service' \) -print)
[ -z "$links" ] || fail "the purge left the links $links"
! in_container dpkg-statoverride --list /etc/agent >/dev/null || fail "the purge kept /etc/agent's statoverride"
{ in_container test -s /etc/agent/passkey && in_container test -s /etc/agent/hci1.passkey &&
    in_container getent passwd _agent >/dev/null; } || fail "after the purge: $(in_container ls -l /etc/agent 2>&1)"
ok "the purge removed the links of agent.service and agent@hci1.service and the folder's mode; the passkey files and _agent stay"
