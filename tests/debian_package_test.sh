#!/bin/sh
# CPack's Debian package: built, its Depends naming the libdbus runtime, its
# files, and the unpacked programs running.
# Usage: debian_package_test.sh CPACK BUILD-DIR
set -eu
cpack=$1
build_dir=$2

. "$(dirname "$0")/script_test_support.sh"
require_tools "install the packages dpkg-dev and file" dpkg-deb dpkg-shlibdeps file

if ! (cd "$tmp" && "$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$tmp/out") >"$tmp/cpack.log" 2>&1; then
    cat "$tmp/cpack.log"
    echo "FAIL: cpack failed"
    exit 1
fi
set -- "$tmp"/out/*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "FAIL: cpack made no single package: $*"
    exit 1
fi
deb=$1

[ "$(dpkg-deb -f "$deb" Package)" = agent ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = 1.0 ] || fail "version: $(dpkg-deb -f "$deb" Version)"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "architecture: $(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
printf '%s\n' "$depends" | grep -q 'libdbus-1-3 (>= ' || fail "Depends does not name the libdbus runtime: $depends"

dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$tmp/files"
cat >"$tmp/expected" <<'LIST'
./usr/bin/agent
./usr/bin/vorra-sim
./usr/share/dbus-1/system.d/org.vorra.conf
./usr/share/doc/agent/agent.service
./usr/share/man/man1/agent.1
./usr/share/man/man1/vorra-sim.1
LIST
diff -u "$tmp/expected" "$tmp/files" || fail "the package holds other files than these"

root=$tmp/root
dpkg -x "$deb" "$root"
"$root/usr/bin/agent" --help >"$tmp/help" || fail "the unpacked agent's --help failed"
[ "$(head -n 1 "$tmp/help")" = "Bluetooth agent ver 1.0" ] || fail "the unpacked agent's --help: $(cat "$tmp/help")"
"$root/usr/bin/vorra-sim" --help | grep -q '^Usage: vorra-sim' || fail "the unpacked vorra-sim's --help"
grep -q "^ExecStart=/bin/sh -c 'exec /usr/bin/agent " "$root/usr/share/doc/agent/agent.service" ||
    fail "the packaged unit does not run /usr/bin/agent"

[ $status -ne 0 ] || echo "$(basename "$deb"): Depends: $depends"
exit $status
