#!/bin/sh
# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# The passkey poller, run as nobody in the booted system from its folder
# /var/lib/passkey-poll until a file "stop" appears there: it reads every
# command line and environment it may, again and again, and notes in
# "found" those that hold the passkey (the pattern in "secret"), with what
# they hold, and in "seen" the agent's command lines (the pattern in
# "program"); the patterns are in files, so that its own command lines hold
# neither. "rounds" counts its rounds.
cd /var/lib/passkey-poll || exit 1
rounds=0
while [ ! -e stop ]; do
    grep -a -l -F -f secret /proc/[0-9]*/cmdline /proc/[0-9]*/environ 2>/dev/null |
        while read -r file; do echo "$file: $(tr '\0' ' ' <"$file" 2>/dev/null)"; done >>found
    grep -a -l -F -f program /proc/[0-9]*/cmdline >>seen 2>/dev/null
    rounds=$((rounds + 1))
done
echo "$rounds" >rounds
