# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# A passkey encrypted with systemd-creds, set up as doc/service.md shows it (the plain file gone), answers a whole session.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
phase_start
run_doc_block doc/service.md encrypted-passkey
! in_container test -e /etc/agent/passkey || fail "the plain passkey file is still there"
wait_for 30 "the agent's wait with the encrypted passkey" has_property agent StatusText "Waiting for adapter"
note_agent
start_daemon vorra-sim-encrypted session
wait_for 30 "the confirmation's answer" journal_has "RequestConfirmation(object_path $device, uint32 123456) -> ok" vorra-sim-encrypted
in_container systemctl stop agent.service
daemon_passed vorra-sim-encrypted
ok "with the encrypted passkey, PIN code, passkey and confirmation answered as with the plain one"
# The plain file again, for the checks that follow.
in_container sh -e <<EOF
(umask 077 && echo $passkey >/etc/agent/passkey)
rm -r /etc/systemd/system/agent.service.d /etc/agent/passkey.cred
systemctl daemon-reload
EOF
start_unit agent.service
