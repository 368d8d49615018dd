# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# The boot with the unit enabled and no daemon finishes, the agent waiting for an adapter.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
stop_container
boot_container
start_poller
[ "$system_state" = "$first_boot_state" ] || fail "the boot with the unit enabled ended $system_state, not $first_boot_state"
in_container systemd-analyze time >"$work/boot-time" 2>&1 || true
grep -q '^Startup finished in ' "$work/boot-time" || fail "systemd-analyze time: $(cat "$work/boot-time")"
{ has_property agent ActiveState active && has_property agent StatusText "Waiting for adapter"; } ||
    fail "after the boot the unit is $(property agent ActiveState), \"$(property agent StatusText)\""
note_agent
ok "the boot finished, $system_state: $(head -n 1 "$work/boot-time"); the agent waits for an adapter"
