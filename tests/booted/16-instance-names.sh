# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# An instance that is no adapter's own name, one that needs an escape (another name of hci0) or that the unescaping changes, is refused at its start before its passkey is read, the reason in systemctl status, and never runs beside agent.service.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
phase_start
for name in '\x68ci0' 'a-b' '.hidden'; do
    unit="agent@$name.service"
    # Its passkey file is there: the unit's condition holds.
    in_container sh -e -c "(umask 077 && echo 1234 >'/etc/agent/$name.passkey')"
    start_unit "$unit"
    in_container systemctl status --no-pager "$unit" >"$work/status" 2>&1 || true
    { has_property "$unit" ActiveState inactive && grep -q -F "Refused the instance name $name: " "$work/status" &&
        has_property "$unit" ExecMainPID 0 && ! journal_has "credentials" "$unit" && ! journal_has "Waiting for adapter" "$unit"; } ||
        fail "$unit: $(cat "$work/status")"
    in_container rm "/etc/agent/$name.passkey"
done
# Refused for good: not started again, and agent.service ran on.
sleep 2
for name in '\x68ci0' 'a-b' '.hidden'; do
    { has_property "agent@$name.service" ActiveState inactive && has_property "agent@$name.service" NRestarts 0; } ||
        fail "agent@$name.service was started again"
done
has_property agent ActiveState active || fail "agent.service is $(property agent ActiveState) beside the refused instances"
ok "agent@\\x68ci0, agent@a-b and agent@.hidden: refused before their passkeys were read, \"Refused the instance name ...\" in systemctl status, never started again"
