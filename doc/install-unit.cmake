# Runs at install time: CMAKE_INSTALL_PREFIX is the prefix of this install
# (a package sets DESTDIR to its staging root and keeps the prefix /usr).
set(AGENT_PROGRAM "${CMAKE_INSTALL_PREFIX}/${agent_unit_bindir}/agent")
set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${agent_unit_docdir}/agent.service")
message(STATUS "Installing: ${unit}")
configure_file("${agent_unit_template}" "${unit}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
