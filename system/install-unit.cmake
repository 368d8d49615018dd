# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# Runs at install time: CMAKE_INSTALL_PREFIX is the prefix of this install
# (a package sets DESTDIR to its staging root and keeps the prefix /usr).
set(AGENT_PROGRAM "${CMAKE_INSTALL_PREFIX}/${agent_unit_bindir}/agent")
set(AGENT_UNIT_USER "${agent_unit_user}")
# systemd 254 and later back off between restarts; an older one would log
# an unknown key at every load, and gets a fixed delay.
if(agent_unit_restart_backoff)
  set(AGENT_UNIT_RESTART_DELAY "# From a second after the first end to half a minute after the twentieth
# and every later one, each delay about a fifth longer than the one before:
# systemd counts the restarts since the unit was last started by hand
# (systemctl start or restart, the boot).
RestartSec=1
RestartSteps=20
RestartMaxDelaySec=30")
else()
  set(AGENT_UNIT_RESTART_DELAY "# Three seconds after each end: a systemd before 254 cannot back off.
RestartSec=3")
endif()
# The prefix's lib/systemd/system: for /usr the folder of the packages'
# units that every systemd reads (Debian 12's merged /usr too, so no
# systemd.pc is asked), for /usr/local the administrator's, and a scratch
# prefix keeps it to itself.
set(unit_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")

# agent@.service's check of its instance name: the agent gets the
# unescaped name (%I), which must be the instance itself (%i), so that no
# other instance serves hci0 beside agent.service and no "-" becomes a "/".
# An ExecCondition runs before the credentials are set up.
set(instance_name_check "# The instance must be the adapter's name itself, of letters, digits, \"_\",
# \".\" and \":\" (not \".\" first): any other is refused before the passkey is
# read, the reason in systemctl status.
ExecCondition=/bin/sh -c 'case \"$$1\" in \"\" | .* | *[!A-Za-z0-9_.:]*) ;; *) [ \"$$1\" != \"$$2\" ] || exit 0 ;; esac; printf \"Refused the instance name %%s: the adapter name itself is needed, of letters, digits, _ . and : only\\\\n\" \"$$1\" >&2; exit 1' sh %i %I
")

# install_unit(NAME ADAPTER PASSKEY-FILE CONFLICTS NAME-CHECK SUMMARY) writes
# the unit NAME from the one template: the two units differ only in these.
function(install_unit name adapter passkey conflicts name_check summary)
  set(AGENT_UNIT_ADAPTER "${adapter}")
  set(AGENT_UNIT_PASSKEY "${passkey}")
  set(AGENT_UNIT_CONFLICTS "${conflicts}")
  set(AGENT_UNIT_NAME_CHECK "${name_check}")
  set(AGENT_UNIT_SUMMARY "${summary}")
  set(unit "${unit_dir}/${name}")
  message(STATUS "Installing: ${unit}")
  configure_file("${agent_unit_template}" "${unit}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

install_unit(agent.service hci0 /etc/agent/passkey Conflicts=agent@hci0.service ""
  "The agent as a service for the adapter hci0.")
install_unit(agent@.service %I /etc/agent/%i.passkey "" "${instance_name_check}"
  "The agent as a service for the adapter that its instance names.")

# The simulated daemon's, which plays its example session.
set(VORRA_SIM_PROGRAM "${CMAKE_INSTALL_PREFIX}/${agent_unit_bindir}/vorra-sim")
set(VORRA_SIM_SCENARIO "${CMAKE_INSTALL_PREFIX}/${agent_unit_datadir}/vorra-sim/example.scenario")
set(unit "${unit_dir}/vorra-sim.service")
message(STATUS "Installing: ${unit}")
configure_file("${vorra_sim_unit_template}" "${unit}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
