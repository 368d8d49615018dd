# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# On the freshly installed packages, before anything else touched the units, autopkgtest runs the package's debian/tests and they pass; then the system boots again.
# shellcheck shell=sh
# shellcheck disable=SC2154 # the stage's state: scripts/test-booted and lib.sh set it
# As Debian's CI runs them, on a testbed where the packages have just been
# installed: the null runner runs them in this system, those that need no
# root as nobody. This system is the container that isolation-container
# asks for, which the null runner cannot tell.
apt_get install --no-install-recommends "$agent_deb" "$sim_deb"
if ! in_container autopkgtest --user nobody --ignore-restrictions=isolation-container /var/tmp/agent-tests -- null \
    >"$work/autopkgtest.log" 2>&1; then
    cat "$work/autopkgtest.log"
    fail "autopkgtest"
fi
for test in private-bus service; do
    grep -q -E "^$test +PASS" "$work/autopkgtest.log" || fail "autopkgtest did not pass $test: $(cat "$work/autopkgtest.log")"
done
ok "autopkgtest: $(sed -n '/@@@@ summary/,$p' "$work/autopkgtest.log" | grep -E ' (PASS|FAIL|SKIP)' | tr -s ' ' | tr '\n' ';' | sed 's/;$//; s/;/, /g')"
# The checks that follow begin in a boot of their own, as a system where
# the tests once ran.
stop_container
boot_container
