# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# Runs at install time: CMAKE_INSTALL_PREFIX is the prefix of this install
# (a package sets DESTDIR to its staging root and keeps the prefix /usr).
set(AGENT_PROGRAM "${CMAKE_INSTALL_PREFIX}/${agent_unit_bindir}/agent")
# An install into the system's own prefix puts the unit where systemd looks
# for the packages' units; any other prefix gets it in its own
# lib/systemd/system, where systemd looks for /usr/local and where a scratch
# prefix keeps it to itself.
cmake_path(SET prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}/")
if(prefix STREQUAL "/usr/")
  set(unit_dir "${agent_unit_system_dir}")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(unit "$ENV{DESTDIR}${unit_dir}/agent.service")
message(STATUS "Installing: ${unit}")
configure_file("${agent_unit_template}" "${unit}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
