# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# A passkey file that is missing, empty, a FIFO or a directory leaves the unit stopped at once, systemctl status naming the condition.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
# None is a passkey: the unit is not even started, at once, its status names
# the condition, and nothing starts it afterwards.
phase_start
for kind in missing empty FIFO directory; do
    in_container sh -e -c "rm -rf /etc/agent/passkey; case $kind in
        empty) : >/etc/agent/passkey ;; FIFO) mkfifo -m 600 /etc/agent/passkey ;;
        directory) mkdir /etc/agent/passkey ;; esac"
    in_container timeout 30 systemctl start agent.service || fail "systemctl start, with a passkey file that is $kind"
    { has_property agent ActiveState inactive && has_property agent ConditionResult no; } ||
        fail "with a passkey file that is $kind the unit is $(property agent ActiveState)"
    # In the journal's lines that it shows, as systemd 252 and 257 word them.
    in_container systemctl status --no-pager agent.service >"$work/status" 2>&1 || true
    grep -q -E "unmet condition check \(?ConditionFileNotEmpty=/etc/agent/passkey" "$work/status" ||
        fail "with a passkey file that is $kind, systemctl status says: $(cat "$work/status")"
done
sleep 3
[ "$(journal_count "Starting agent.service" agent)" -eq 0 ] || fail "the unit was started without a passkey: $(journal_of agent)"
ok "missing, empty, a FIFO, a directory: the unit stays stopped, systemctl status names the condition"
