# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# A whole session (PIN code, passkey, confirmation), systemctl stop withdrawing the agent; journalctl -p warning shows nothing of a boot where the agent waited and served, -p notice its wait and none of the progress lines.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
phase_start
start_daemon vorra-sim-session session
wait_for 30 "the daemon's note of the registration" journal_has "called RegisterAgent(" vorra-sim-session
wait_for 30 "the status once registered" has_property agent StatusText "Agent registered on /org/vorra/hci0"
wait_for 30 "the confirmation's answer" journal_has "RequestConfirmation(object_path $device, uint32 123456) -> ok" vorra-sim-session
in_container systemctl stop agent.service
daemon_passed vorra-sim-session
journal_has "called UnregisterAgent(" vorra-sim-session || fail "systemctl stop did not withdraw the agent"
ok "PIN code, passkey and confirmation answered; systemctl stop withdrew the agent"
# This boot, where the agent waited for the daemon and then served it: no
# fault at priority warning, the wait at notice, the progress lines below.
in_container journalctl --no-pager -q -o cat -b -p warning _SYSTEMD_UNIT=agent.service _TRANSPORT=stdout >"$work/warnings"
[ ! -s "$work/warnings" ] || fail "lines at priority warning: $(cat "$work/warnings")"
in_container journalctl --no-pager -q -o cat -b -p notice _SYSTEMD_UNIT=agent.service _TRANSPORT=stdout >"$work/notices"
{ grep -q -x -F "Waiting for adapter..." "$work/notices" && ! grep -q -F "request for device" "$work/notices"; } ||
    fail "not the wait alone at priority notice: $(cat "$work/notices")"
journal_has "Pincode request for device $device" agent || fail "no progress line in the journal: $(journal_of agent)"
ok "journalctl -p warning shows nothing of the boot's wait and session, -p notice the wait and no progress line"
