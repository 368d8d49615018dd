# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# An unprivileged process never sees the passkey in any process's command line or environment (a poller as nobody, the whole time since the last boot), and the journal never holds it.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
in_container touch /var/lib/passkey-poll/stop
wait_for 30 "the poller's end" has_property passkey-poll ActiveState inactive
[ -s "$poll_dir/rounds" ] || fail "the poller did not run: $(journal_of passkey-poll)"
[ ! -s "$poll_dir/found" ] || fail "as nobody, the passkey is in: $(sort -u "$poll_dir/found")"
agents=$(printf '%s\n' "$agents" | tr ' ' '\n' | grep . | sort -n -u | tr '\n' ' ' | sed 's/ $//')
for pid in $agents; do
    grep -q -x -F "/proc/$pid/cmdline" "$poll_dir/seen" 2>/dev/null || fail "the poller missed the agent $pid"
done
ok "$(cat "$poll_dir/rounds") rounds since the last boot over every command line and environment as nobody, the agents $agents among them: the passkey in none"
# Nor is it in the journal: no program of the system wrote it there.
[ "$(in_container journalctl --no-pager -q -o cat -b | grep -c -F -- "$passkey")" -eq 0 ] ||
    fail "the passkey is in the journal: $(in_container journalctl --no-pager -q -b | grep -F -- "$passkey")"
ok "nor is the passkey in any line of the journal since the boot"
