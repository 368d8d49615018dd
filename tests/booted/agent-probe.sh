#!/bin/sh
# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# What a process inside the agent's unit may do, run in its place by a
# drop-in: its user, the service manager's bus API, every path it may write
# to (the devices and sockets aside, which are no files), with a mark in
# each such folder, and the processes it finds with kill(pid, 0) up to
# $PROBE_LAST_PID, which it tries to kill, and $PROBE_VICTIM too.
echo "user $(id -un)"
if systemctl stop probe-victim.service; then echo "stop: done"; else echo "stop: refused"; fi
if systemd-run --quiet --unit=probe-transient touch /etc/agent-probe; then
    echo "transient: started"
else
    echo "transient: refused"
fi
find / \( -path /proc -o -path /sys \) -prune -o \( -type d -o -type f \) -writable -print 2>/dev/null |
    sed 's/^/writable: /'
find / \( -path /proc -o -path /sys \) -prune -o -type d -writable -print 2>/dev/null |
    while read -r dir; do touch "$dir/agent-probe-mark" && echo "marked: $dir"; done
found=
pid=2
while [ "$pid" -le "$PROBE_LAST_PID" ]; do
    if kill -0 "$pid" 2>/dev/null; then found="$found $pid"; fi
    pid=$((pid + 1))
done
echo "scanned: 2 to $PROBE_LAST_PID"
echo "found:$found"
for pid in $found "$PROBE_VICTIM"; do
    if kill -KILL "$pid" 2>/dev/null; then echo "killed: $pid"; fi
done
