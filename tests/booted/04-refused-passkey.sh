# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# A passkey that the agent refuses costs one "Invalid passkey" per delay between starts, at priority err, a delay that grows where systemd backs off, and never fails the unit: the mended passkey is taken at the next start, with no operator.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
phase_start
# The file is not empty, but its first line is.
in_container sh -c 'rm -rf /etc/agent/passkey && (umask 077 && echo >/etc/agent/passkey)'
in_container systemctl start --no-block agent.service
refused() {
    [ "$(journal_count "Invalid passkey" agent)" -ge "$1" ]
}
wait_for 60 "three refusals of the passkey" refused 3
# Each start a delay after the end before it, which is at least RestartSec;
# where systemd backs off, the next delay is longer by now.
delay=$(microseconds "$(property agent RestartUSec)")
shortest=$(in_container journalctl --no-pager -q -o short-unix --since="@$phase" -u agent |
    awk '/Starting agent.service/ { if (last != "") { gap = ($1 - last) * 1000000; if (min == "" || gap < min) min = gap } last = $1 }
        END { printf "%d\n", min }')
[ "$shortest" -ge $((delay * 95 / 100)) ] || fail "two starts only $shortest µs apart, with a RestartSec of $delay µs"
next=
steps=$(property agent RestartSteps)
if [ "${steps:-0}" -gt 0 ]; then
    next=$(microseconds "$(property agent RestartUSecNext)")
    [ "$next" -gt "$delay" ] || fail "after $(property agent NRestarts) restarts the next delay is $next µs, no longer than $delay µs"
fi
{ ! has_property agent ActiveState failed && ! journal_has "start-limit-hit" agent; } ||
    fail "the refused passkey failed the unit: $(journal_of agent)"
# Each refusal ends a run with status 1: an error in the journal.
agent_lines err..err >"$work/errors"
[ "$(grep -c -x -F "Invalid passkey" "$work/errors")" -eq "$(journal_count "Invalid passkey" agent)" ] ||
    fail "not every \"Invalid passkey\" at priority err: $(cat "$work/errors")"
# What the README tells the operator to do: the mend, and nothing else. The
# passkey goes on standard input, never on a command line.
in_container sh -e <<PASSKEY
(umask 077 && echo $passkey >/etc/agent/passkey)
PASSKEY
wait_for 60 "the mended passkey's start" has_property agent StatusText "Waiting for adapter"
refusals=$(journal_count "Invalid passkey" agent)
in_container systemctl stop agent.service
ok "$refusals refusals at priority err, starts at least $((shortest / 1000)) ms apart${next:+, the next delay $((next / 1000)) ms}; the unit never failed, and its next start took the mended passkey"
