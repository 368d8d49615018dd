# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# The bus passes the agent's five calls from _agent, the units' user, and refuses another member, path or interface of the daemon, and an agent run as nobody: each refusal the error org.freedesktop.DBus.Error.AccessDenied, however the bus words it.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
phase_start
start_daemon vorra-sim-policy
adapter=/org/vorra/hci0
# call_as USER PATH METHOD ARGUMENT...: dbus-send of one call to the daemon
# as USER; its output is in $work/call.
call_as() {
    call_user=$1
    shift
    in_container setpriv --reuid="$call_user" --regid="$(in_container id -g -n "$call_user")" --clear-groups \
        dbus-send --system --print-reply --reply-timeout=1000 --dest=org.vorra "$@" >"$work/call" 2>&1 || true
}
refused() {
    grep -q '^Error org.freedesktop.DBus.Error.AccessDenied: ' "$work/call"
}
# No other user calls the daemon: an agent run as nobody keeps waiting, its
# lookups refused, and the daemon never sees them.
in_container setpriv --reuid=nobody --regid=nogroup --clear-groups timeout 3 /usr/bin/agent 1234 \
    >"$work/nobody.out" 2>"$work/nobody.err" || true
call_as nobody / org.vorra.Manager.DefaultAdapter
{ refused && [ "$(grep -c -x "Can't get default adapter" "$work/nobody.err")" -ge 2 ] && [ ! -s "$work/nobody.out" ] &&
    ! journal_has " called " vorra-sim-policy; } ||
    fail "as nobody: $(cat "$work/call" "$work/nobody.err") and the daemon saw: $(journal_of vorra-sim-policy)"
ok "as nobody, the bus refused the agent's lookups and DefaultAdapter: AccessDenied"
# _agent's five calls reach the daemon, which answers them or holds the
# pairing; nothing else does.
while read -r path method arguments; do
    # shellcheck disable=SC2086 # one word an argument
    call_as _agent "$path" "$method" $arguments
    ! refused || fail "as _agent, $method on $path: $(cat "$work/call")"
    wait_for 30 "the daemon's note of $method" journal_has " called ${method##*.}(" vorra-sim-policy
done <<CALLS
/ org.vorra.Manager.DefaultAdapter
/ org.vorra.Manager.FindAdapter string:hci0
$adapter org.vorra.Adapter.RegisterAgent objpath:/test/agent string:NoInputNoOutput
$adapter org.vorra.Adapter.UnregisterAgent objpath:/test/agent
$adapter org.vorra.Adapter.CreatePairedDevice string:00:11:22:33:44:55 objpath:/test/agent string:NoInputNoOutput
CALLS
while read -r path method arguments; do
    # shellcheck disable=SC2086 # one word an argument
    call_as _agent "$path" "$method" $arguments
    refused || fail "as _agent, $method on $path passed the bus: $(cat "$work/call")"
done <<CALLS
$adapter org.vorra.Adapter.RemoveDevice objpath:$adapter/dev_1
/ org.vorra.Manager.ListAdapters
$adapter org.vorra.Manager.DefaultAdapter
/ org.freedesktop.DBus.Introspectable.Introspect
CALLS
in_container systemctl stop vorra-sim-policy
{ ! journal_has " called RemoveDevice(" vorra-sim-policy && ! journal_has " called ListAdapters(" vorra-sim-policy &&
    ! journal_has " called DefaultAdapter() on " vorra-sim-policy; } ||
    fail "the daemon saw calls that the policy refuses: $(journal_of vorra-sim-policy)"
ok "as _agent, the five calls reached the daemon; RemoveDevice, ListAdapters, DefaultAdapter on $adapter and Introspect were refused: AccessDenied"
