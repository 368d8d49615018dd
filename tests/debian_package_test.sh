#!/bin/sh
# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# The Debian packages of one build: lintian finds no error or warning in the
# build's .changes (the source package too, when the build made it), but the
# two that hold for an upload to Debian alone; the
# packages are the ones expected for the architecture, each with the
# Depends that dpkg-shlibdeps finds for its program alone (the agent's names
# no C++ runtime; beside them only the tool that creates its user), the
# version of debian/changelog, whose upstream part is the project's version,
# the files that its lists in debian/ name and its documentation (NEWS as the
# upstream changelog), nothing else,
# compressed man pages that are the project's own, stripped programs whose
# debug symbols are in the -dbgsym packages, and a unit in
# /usr/lib/systemd/system, where every systemd looks, that runs the packaged
# agent, whose maintainer scripts create its user and neither enable nor
# start it. The unpacked programs are of the architecture and run --help
# (under the emulator for another architecture).
# Usage: debian_package_test.sh ARCH CHANGES
set -eu
arch=$1
changes=$2
here=$(cd "$(dirname "$0")" && pwd)
source_root=$(dirname "$here")

# shellcheck source=SCRIPTDIR/harness/script_test_support.sh
. "$here/harness/script_test_support.sh"
# shellcheck source=SCRIPTDIR/../scripts/architectures
. "$source_root/scripts/architectures"
require_tools "install the packages lintian, dpkg-dev, binutils, gzip and init-system-helpers" \
    lintian dpkg-deb dpkg-parsechangelog readelf gzip deb-systemd-helper
architecture_facts "$arch" || { echo "FAIL: no facts for the architecture $arch"; exit 1; }
# shellcheck disable=SC2086
[ -z "$run_prefix" ] || require_tools "install the package qemu-user" ${run_prefix%% *}

# The packages' version, and the project's, which is its upstream part.
upstream_version=$(sed -n 's/^project(agent VERSION \([0-9.]*\) .*/\1/p' "$source_root/CMakeLists.txt")
[ -n "$upstream_version" ] || { echo "FAIL: no project version in $source_root/CMakeLists.txt"; exit 1; }
version=$(dpkg-parsechangelog -l "$source_root/debian/changelog" -S Version)
[ "${version%-*}" = "$upstream_version" ] ||
    fail "debian/changelog's version $version is not of the project's version $upstream_version"
out_dir=$(dirname "$changes")

# Root's run of lintian says that it runs as root, which is no finding. The
# packages are the project's own, not an upload to Debian: the first entry of
# their changelog closes no bug asking for the package in Debian
# (initial-upload-closes-no-bugs), and the packaging is in the tagged tree,
# which the upstream tarball is (no-debian-changes; dpkg-source replaces the
# tarball's debian/ with the source package's anyway).
if ! lintian --fail-on error,warning --display-info --show-overrides \
    --suppress-tags initial-upload-closes-no-bugs,no-debian-changes "$changes" >"$tmp/lintian" 2>&1; then
    fail "lintian --fail-on error,warning $changes"
fi
grep -v '^running with root privileges is not recommended!$' "$tmp/lintian" || true

# What the build made: the source package only where the build ran natively.
sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]* [0-9]* [^ ]* [^ ]* //p' "$changes" | sort >"$tmp/made"
{
    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
        printf '%s\n' "agent_$version.dsc" "agent_$version.debian.tar.xz" "agent_$upstream_version.orig.tar.gz"
    fi
    for name in agent agent-dbgsym vorra-sim vorra-sim-dbgsym; do
        echo "${name}_${version}_$arch.deb"
    done
    echo "agent_${version}_$arch.buildinfo"
} | sort >"$tmp/expected-made"
diff -u "$tmp/expected-made" "$tmp/made" || fail "$changes lists other files than these"

# names_of FIELD-VALUE: the package names of a relation field, sorted.
names_of() {
    printf '%s\n' "$1" | tr ',' '\n' | sed 's/^ *//; s/[ :(].*//' | sort | tr '\n' ' ' | sed 's/ $//'
}
sysusers_tool="systemd | systemd-standalone-sysusers | systemd-sysusers"
# check_package NAME DEPENDS-NAMES FILE...: the fields, the Depends and the
# file list of the package NAME (the files that its lists in debian/ name,
# the man pages compressed, and FILE...), and it is unpacked into $root.
root=$tmp/root
check_package() {
    name=$1
    expected_depends=$2
    shift 2
    deb=$out_dir/${name}_${version}_$arch.deb
    [ -f "$deb" ] || { fail "no package $deb"; return; }
    for field in "Package $name" "Version $version" "Architecture $arch"; do
        value=$(dpkg-deb -f "$deb" "${field%% *}")
        [ "$value" = "${field#* }" ] || fail "$name: ${field%% *} is $value, not ${field#* }"
    done
    depends=$(dpkg-deb -f "$deb" Depends)
    [ "$(names_of "$depends")" = "$expected_depends" ] ||
        fail "$name: Depends names $(names_of "$depends") instead of $expected_depends: $depends"
    # Beside what dpkg-shlibdeps finds, only the tool that creates the
    # agent's user, as dh_installsysusers names it.
    if printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//' | grep -v -x -F "$sysusers_tool" | grep -v -q '(>= '; then
        fail "$name: Depends has an entry without the version that dpkg-shlibdeps finds: $depends"
    fi
    echo "$name: Depends: $depends"

    dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$tmp/files"
    {
        packaged_files "$source_root/debian" "$name" | sed 's|^usr/share/man/.*|&.gz|; s|^|./|'
        printf '%s\n' "$@"
    } | sort >"$tmp/expected"
    diff -u "$tmp/expected" "$tmp/files" || fail "$name holds other files than these"
    dpkg -x "$deb" "$root"
}
check_package agent "libc6 libdbus-1-3 systemd" \
    ./usr/share/doc/agent/README.md.gz \
    ./usr/share/doc/agent/changelog.Debian.gz \
    ./usr/share/doc/agent/changelog.gz \
    ./usr/share/doc/agent/copyright
check_package vorra-sim "libc6 libdbus-1-3 libgcc-s1 libstdc++6" \
    ./usr/share/doc/vorra-sim/changelog.Debian.gz \
    ./usr/share/doc/vorra-sim/changelog.gz \
    ./usr/share/doc/vorra-sim/copyright

# Compressed, and the pages of the source tree (the man pages with the
# version filled in, NEWS as the upstream changelog).
for page in agent.1 vorra-sim.1 agent/README.md agent/changelog vorra-sim/changelog; do
    case "$page" in
    *.1) packaged=$root/usr/share/man/man1/$page.gz source=$source_root/doc/$page.in ;;
    */changelog) packaged=$root/usr/share/doc/$page.gz source=$source_root/NEWS ;;
    *) packaged=$root/usr/share/doc/$page.gz source=$source_root/${page#*/} ;;
    esac
    [ -f "$packaged" ] || continue
    sed "s/@PROJECT_VERSION@/$upstream_version/g" "$source" >"$tmp/page"
    gzip -dc "$packaged" | cmp -s - "$tmp/page" || fail "$packaged is not a compressed $source"
done

# The debug symbols of each program: the -dbgsym package holds the file
# named by the program's build ID, and nothing is left in the program.
for program in agent vorra-sim; do
    binary=$root/usr/bin/$program
    [ -f "$binary" ] || continue
    problem=$(check_elf "$binary" "$arch") || fail "$problem"
    ! readelf -S -W "$binary" | grep -q ' \.debug_info ' || fail "$program is not stripped"
    build_id=$(readelf -n "$binary" | sed -n 's/^ *Build ID: *//p')
    [ -n "$build_id" ] || { fail "$program has no build ID"; continue; }
    dbgsym=$out_dir/$program-dbgsym_${version}_$arch.deb
    dpkg-deb --contents "$dbgsym" | awk '$1 !~ /^d/ { print $6 }' >"$tmp/dbgsym-files"
    debug_file=./usr/lib/debug/.build-id/$(echo "$build_id" | cut -c1-2)/$(echo "$build_id" | cut -c3-).debug
    printf '%s\n' "$debug_file" "./usr/share/doc/$program-dbgsym" | sort >"$tmp/expected"
    sort "$tmp/dbgsym-files" | diff -u "$tmp/expected" - || fail "$dbgsym holds other files than these"
done

# The unpacked programs run; shellcheck: the prefix is words on purpose.
# shellcheck disable=SC2086
$run_prefix "$root/usr/bin/agent" --help >"$tmp/help" || fail "the unpacked agent's --help failed"
[ "$(head -n 1 "$tmp/help")" = "Bluetooth agent ver $upstream_version" ] ||
    fail "the unpacked agent's --help: $(cat "$tmp/help")"
# shellcheck disable=SC2086
$run_prefix "$root/usr/bin/vorra-sim" --help | grep -q '^Usage: vorra-sim' || fail "the unpacked vorra-sim's --help"

unit=$root/usr/lib/systemd/system/agent.service
program=$(sed -n "s/^ExecStart=.*'exec \([^ ]*\) .*/\1/p" "$unit" 2>/dev/null)
if [ "$program" != /usr/bin/agent ] || [ ! -x "$root$program" ]; then
    fail "the packaged unit runs ${program:-nothing}, not the packaged /usr/bin/agent"
fi

# The units need a passkey file before they can run: the maintainer scripts
# know agent.service (the purge forgets it), restart it and the running
# instances of agent@.service on an upgrade (try-restart), stop them on the
# removal, and otherwise neither start nor enable any. The postinst of a first install, run on the unpacked package
# (DPKG_ROOT), creates the unit's user there, makes /etc/agent root's alone
# and enables nothing. (The booted-system stage runs them all.)
dpkg-deb -e "$out_dir/agent_${version}_$arch.deb" "$tmp/agent-control"
for expected in "postinst systemd-sysusers \${DPKG_ROOT:+--root=\"\$DPKG_ROOT\"} agent.conf" \
    "postinst deb-systemd-helper update-state 'agent.service'" \
    "postinst deb-systemd-invoke try-restart 'agent.service'" "postinst deb-systemd-invoke try-restart 'agent@*.service'" \
    "prerm deb-systemd-invoke stop 'agent.service' 'agent@*.service'"; do
    grep -q -F "${expected#* }" "$tmp/agent-control/${expected%% *}" 2>/dev/null ||
        fail "the agent's ${expected%% *} lacks ${expected#* }"
done
# Nor does vorra-sim's start or enable vorra-sim.service, which an operator
# starts by hand.
dpkg-deb -e "$out_dir/vorra-sim_${version}_$arch.deb" "$tmp/vorra-sim-control"
for package in agent vorra-sim; do
    for name in preinst postinst prerm postrm; do
        script=$tmp/$package-control/$name
        [ -f "$script" ] || continue
        if grep -n -E 'deb-systemd-invoke +(start|restart)|systemctl .*(start|enable)' "$script"; then
            fail "$package's $name starts or enables a unit"
        fi
    done
done
# A system's root has its /etc, where systemd-sysusers adds the user, and
# dpkg's database, where the passkey folder's mode is kept.
mkdir -p "$root/etc" "$root/var/lib/dpkg"
if ! DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=agent DPKG_MAINTSCRIPT_NAME=postinst \
    sh "$tmp/agent-control/postinst" configure >"$tmp/postinst.log" 2>&1; then
    fail "the agent's postinst configure failed: $(cat "$tmp/postinst.log")"
fi
enabled=$(find "$root" -path "$root/etc/*" -name agent.service)
[ -z "$enabled" ] || fail "the agent's postinst enabled the unit: $enabled"
grep -q '^_agent:' "$root/etc/passwd" 2>/dev/null || fail "the agent's postinst did not create the user _agent in $root"
# The passkey folder is the package's, and root's alone, whenever dpkg
# unpacks it.
dpkg-deb --contents "$out_dir/agent_${version}_$arch.deb" | grep ' \./etc/agent/$' >/dev/null ||
    fail "the agent package has no /etc/agent"
{ grep -q -x 'root root 700 /etc/agent' "$root/var/lib/dpkg/statoverride" 2>/dev/null &&
    [ "$(stat -c %a "$root/etc/agent")" = 700 ]; } || fail "the agent's postinst left /etc/agent at mode $(stat -c %a "$root/etc/agent")"

[ "$status" -ne 0 ] || echo "the $arch packages pass lintian and hold what they should"
exit "$status"
