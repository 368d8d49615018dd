# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# Runs at install time: CMAKE_INSTALL_PREFIX is the prefix of this install
# (a package sets DESTDIR to its staging root and keeps the prefix /usr).
set(AGENT_PROGRAM "${CMAKE_INSTALL_PREFIX}/${agent_unit_bindir}/agent")
set(AGENT_UNIT_USER "${agent_unit_user}")
# The prefix's lib/systemd/system: for /usr the folder of the packages'
# units that every systemd reads (Debian 12's merged /usr too, so no
# systemd.pc is asked), for /usr/local the administrator's, and a scratch
# prefix keeps it to itself.
set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/agent.service")
message(STATUS "Installing: ${unit}")
configure_file("${agent_unit_template}" "${unit}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
