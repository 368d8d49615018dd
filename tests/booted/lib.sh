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

# microseconds TIMESPAN: a time span as systemctl shows it (1.5s, 100ms).
microseconds() {
    in_container systemd-analyze timespan "$1" | sed -n 's/^.*s: \([0-9][0-9]*\)$/\1/p'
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
# agent_lines PRIORITIES: what the agent of agent.service wrote in this
# phase at journalctl -p's PRIORITIES (err, notice..notice, ...): its
# stream, not what the service manager logs about the unit, nor what it
# logs from the unit's process while it sets up the sandbox (a container
# may refuse it the loopback device of PrivateNetwork=).
agent_lines() {
    in_container journalctl --no-pager -q -o cat --since="@$phase" -p "$1" _SYSTEMD_UNIT=agent.service _TRANSPORT=stdout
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

# start_daemon UNIT [SCENARIO [OPTION...]]: the simulated daemon as a
# transient service, which stays loaded with its exit status once it has
# ended. Its journal, as the shipped unit's, holds no answer of the agent's
# (no passkey).
start_daemon() {
    daemon_unit=$1
    daemon_scenario=${2:-}
    shift $(($# < 2 ? $# : 2))
    in_container systemd-run --quiet --unit="$daemon_unit" -p RemainAfterExit=yes \
        /usr/bin/vorra-sim --hide-answers --timeout 120 ${daemon_scenario:+--file "/root/$daemon_scenario.scenario"} "$@"
    wait_for 30 "$daemon_unit owning org.vorra" journal_has "serving org.vorra" "$daemon_unit"
}
# daemon_passed UNIT: the simulated daemon has ended and passed its
# scenario. (The journal may have its last lines a little after the
# service manager has seen its end.)
verdict_written() {
    journal_of "$1" | grep -q -E '^scenario (passed|failed)'
}
daemon_passed() {
    wait_for 60 "the end of $1" has_property "$1" SubState exited
    wait_for 30 "the verdict of $1" verdict_written "$1"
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

# note_registered_agents DAEMON: the agents that registered with the
# simulated daemon DAEMON, which names each by its path, which holds its
# process id; they may have ended already.
note_registered_agents() {
    agents="$agents $(journal_of "$1" | sed -n 's|^.* called RegisterAgent(object_path /org/vorra/agent_\([0-9]*\),.*|\1|p' | tr '\n' ' ')"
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

# Under load, systemd 257 in a container now and then fails to spawn a
# unit's process at all ("Failed to spawn executor", the result
# "resources"), when the unit ran a moment before: no outcome of the unit's
# own. The agent's units start again by themselves after such a failure;
# the checks' own starts are tried again, up to three times in all, with a
# note. spawn_failed_since TIME: the journal has such a failure since TIME.
spawn_failed_since() {
    in_container journalctl --no-pager -q -o cat --since="@$1" | grep -q "Failed to spawn executor"
}
# start_unit UNIT...: systemctl start UNIT..., tried again after such a
# failure.
start_unit() {
    start_tries=3
    start_since=$(date +%s.%6N)
    until in_container systemctl start "$@"; do
        start_tries=$((start_tries - 1))
        { [ "$start_tries" -gt 0 ] && spawn_failed_since "$start_since"; } || return 1
        echo "   (systemd failed to spawn a process of $*: started again)"
        start_since=$(date +%s.%6N)
    done
}
# restart_unit UNIT: the unit stopped and started again, by start_unit.
restart_unit() {
    in_container systemctl stop "$1"
    start_unit "$1"
}

# run_doc_block FILE NAME runs the commands of the block NAME of the
# project's document FILE, as FILE shows them (indented, between its marks),
# as a script on standard input, so that no command line holds a passkey;
# its output is in $work/NAME.out. After a failure to spawn (above), the
# block's systemctl commands run again. run_readme_block NAME: the README's.
run_doc_block() {
    sed -n "/^<!-- begin $2: /,/^<!-- end $2 -->\$/p" "$root/$1" | sed -n 's/^    //p' >"$work/$2.sh"
    [ -s "$work/$2.sh" ] || fail "$1 has no block $2"
    block_since=$(date +%s.%6N)
    if ! in_container timeout 120 sh -e <"$work/$2.sh" >"$work/$2.out" 2>&1; then
        spawn_failed_since "$block_since" || fail "the block $2 of $1: $(cat "$work/$2.sh") gave: $(cat "$work/$2.out")"
        echo "   (systemd failed to spawn a process in the block $2 of $1: its systemctl commands run again)"
        grep '^systemctl ' "$work/$2.sh" >"$work/$2.again.sh"
        in_container timeout 120 sh -e <"$work/$2.again.sh" >>"$work/$2.out" 2>&1 ||
            fail "the block $2 of $1, its systemctl commands again: $(cat "$work/$2.out")"
    fi
}
run_readme_block() {
    run_doc_block README.md "$1"
}
