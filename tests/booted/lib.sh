# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted sets it
# shellcheck disable=SC2034 # the variables are for the checks that source this
# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# The helpers of the booted-system stage's checks, sourced by
# scripts/test-booted before the checks in this folder. The stage gives
# them: in_container, boot_container and stop_container; $root, the
# project's top; $work, the stage's folder on the host; $root_dir, the
# container's root there, and $poll_dir, the passkey poller's folder in it;
# $agent_deb and $sim_deb, the packages as the container sees them; and
# $first_boot_state, how the first boot ended.

# Long and odd enough to be found nowhere else; a whole 32-bit number, so
# that the passkey request answers it unchanged. The scenarios in
# scenarios/ name it @PASSKEY@.
passkey=4093572816
device=/org/vorra/hci0/dev_00_11_22_33_44_55

ok() {
    echo "   ok: $*"
}

# wait_for SECONDS WHAT COMMAND...: runs COMMAND every 0.2 s until it
# succeeds; after SECONDS the stage fails, saying that WHAT did not happen.
wait_for() {
    deadline=$(($(date +%s) + $1))
    what=$2
    shift 2
    until "$@"; do
        [ "$(date +%s)" -lt "$deadline" ] || fail "$what did not happen in time"
        sleep 0.2
    done
}

# property UNIT NAME, has_property UNIT NAME VALUE: what systemctl show says.
property() {
    in_container systemctl show -p "$2" --value "$1"
}
has_property() {
    [ "$(property "$1" "$2")" = "$3" ]
}

# A phase of the checks begins: the time from which its journal counts, to
# the microsecond. (--after-cursor with -u misses the unit's first entry
# when the cursor's entry is not the unit's, in systemd 252.)
phase_start() {
    phase=$(date +%s.%6N)
}
# journal_of UNIT...: the messages of the units in this phase.
journal_of() {
    for unit in "$@"; do set -- "$@" -u "$unit"; shift; done
    in_container journalctl --no-pager -q -o cat --since="@$phase" "$@"
}
# journal_has TEXT UNIT..., journal_count TEXT UNIT...: the lines of this
# phase's messages that hold TEXT.
journal_has() {
    text=$1
    shift
    journal_of "$@" | grep -q -F -- "$text"
}
journal_count() {
    text=$1
    shift
    journal_of "$@" | grep -c -F -- "$text" || true
}

# start_daemon UNIT [SCENARIO]: the simulated daemon as a transient
# service, which stays loaded with its exit status once it has ended.
start_daemon() {
    in_container systemd-run --quiet --unit="$1" -p RemainAfterExit=yes \
        /usr/bin/vorra-sim --timeout 120 ${2:+--file "/root/$2.scenario"}
    wait_for 30 "$1 owning org.vorra" journal_has "serving org.vorra" "$1"
}
# daemon_passed UNIT: the simulated daemon has ended and passed its
# scenario. (The journal may have its last lines a little after the
# service manager has seen its end.)
verdict_written() {
    journal_of "$1" | grep -q -E '^scenario (passed|failed)'
}
daemon_passed() {
    wait_for 60 "the end of $1" has_property "$1" SubState exited
    wait_for 10 "the verdict of $1" verdict_written "$1"
    { has_property "$1" ExecMainStatus 0 && journal_has "scenario passed" "$1"; } ||
        fail "$1 did not pass its scenario: $(journal_of "$1")"
}

# The agents that the poller must have seen.
agents=
note_agent() {
    pid=$(property agent MainPID)
    [ "$pid" != 0 ] || fail "no agent runs"
    agents="$agents $pid"
}

# rate UNIT: $exposure is the overall exposure that systemd-analyze
# security gives UNIT, which must be at most 1.0.
rate() {
    in_container systemd-analyze security --no-pager "$1" >"$work/security" 2>&1 || true
    exposure=$(sed -n "s/^.*Overall exposure level for $1: \\([0-9.]*\\).*\$/\\1/p" "$work/security")
    [ -n "$exposure" ] || fail "systemd-analyze security $1: $(cat "$work/security")"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 1.0) }' || fail "systemd-analyze security rates $1 $exposure, above 1.0"
}

# apt_get ARGUMENT...: apt-get in the container, its output only when it
# fails.
apt_get() {
    if ! in_container timeout 300 env DEBIAN_FRONTEND=noninteractive apt-get -y -q "$@" >"$work/apt.log" 2>&1; then
        cat "$work/apt.log"
        fail "apt-get $*"
    fi
}

# The poller (passkey-poll.sh), again after each boot.
start_poller() {
    in_container systemd-run --quiet --unit=passkey-poll -p User=nobody -p Group=nogroup -p Nice=10 \
        /bin/sh /var/lib/passkey-poll/poll.sh
}

# run_readme_block NAME runs the commands of the README's block NAME, as the
# README shows them (indented, between its marks), as a script on standard
# input, so that no command line holds a passkey; its output is in
# $work/NAME.out.
run_readme_block() {
    sed -n "/^<!-- begin $1: /,/^<!-- end $1 -->\$/p" "$root/README.md" | sed -n 's/^    //p' >"$work/$1.sh"
    [ -s "$work/$1.sh" ] || fail "the README has no block $1"
    in_container timeout 120 sh -e <"$work/$1.sh" >"$work/$1.out" 2>&1 ||
        fail "the README's block $1: $(cat "$work/$1.sh") gave: $(cat "$work/$1.out")"
}
