# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# Inside the unit, with its sandbox and user, systemctl stop and systemd-run are refused, every folder it may write to is its own, and a scan with kill(pid, 0) finds no process, so nothing kills another instance's agent.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
# The probe runs in the unit itself, with its exact sandbox and user: only
# what it runs and how the service manager waits for it differ.
phase_start
in_container systemd-run --quiet --unit=probe-victim sleep infinity
# Another instance, whose agent the probe tries to find and kill; the scan
# goes past the newest process there is.
in_container sh -e -c '(umask 077 && echo 1234 >/etc/agent/hci1.passkey)'
start_unit agent@hci1.service
victim=$(property agent@hci1 MainPID)
last_pid=$(($(in_container sh -c 'echo $$') + 1000))
in_container sh -e <<PROBE
mkdir -p /run/systemd/system/agent.service.d
cat >/run/systemd/system/agent.service.d/probe.conf <<'DROPIN'
[Service]
Type=exec
Restart=no
ExecStart=
ExecStart=/bin/sh /usr/local/lib/agent-probe
Environment=PROBE_VICTIM=$victim PROBE_LAST_PID=$last_pid
DROPIN
systemctl daemon-reload
PROBE
start_unit agent.service
wait_for 120 "the probe's end" has_property agent ActiveState inactive
in_container sh -e -c 'rm -r /run/systemd/system/agent.service.d && systemctl daemon-reload'
journal_of agent >"$work/probe"
grep -q -x "user _agent" "$work/probe" || fail "the probe did not run as _agent: $(cat "$work/probe")"
{ grep -q -x "stop: refused" "$work/probe" && has_property probe-victim ActiveState active; } ||
    fail "inside the unit, systemctl stop stopped another unit: $(cat "$work/probe")"
{ grep -q -x "transient: refused" "$work/probe" && has_property probe-transient LoadState not-found; } ||
    fail "inside the unit, systemd-run started a transient unit: $(cat "$work/probe")"
in_container systemctl stop probe-victim
# Each folder that it may write to is of its own sandbox: what it wrote
# there is not on the system.
marked=$(sed -n 's/^marked: //p' "$work/probe")
[ -n "$marked" ] || fail "the probe marked no folder: $(cat "$work/probe")"
for dir in $marked; do
    ! in_container test -e "$dir/agent-probe-mark" || fail "inside the unit, $dir/agent-probe-mark was written on the system"
done
sed -n 's/^writable: //p' "$work/probe" >"$work/writable"
while read -r path; do
    inside=no
    for dir in $marked; do
        case "$path" in "$dir" | "$dir"/*) inside=yes ;; esac
    done
    [ "$inside" = yes ] || fail "inside the unit, $path may be written"
done <"$work/writable"
ok "as _agent: systemctl stop and systemd-run refused; it may write only to its own $(printf '%s' "$marked" | tr '\n' ' ')"
# Instances apart: the scan up to the newest process found none, no kill
# worked, and the other instance's agent runs on.
{ grep -q -x "scanned: 2 to $last_pid" "$work/probe" && grep -q -x "found:" "$work/probe" &&
    ! grep -q "^killed: " "$work/probe" && has_property agent@hci1 MainPID "$victim"; } ||
    fail "inside agent.service, the scan and kill of agent@hci1.service's agent $victim: $(grep -E '^(scanned|found|killed)' "$work/probe")"
in_container systemctl stop agent@hci1.service
ok "a scan of every process with kill(pid, 0) found none, and SIGKILL did not reach agent@hci1.service's agent"
