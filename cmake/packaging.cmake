# A Debian package of the install tree: cpack -G DEB in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME agent)
set(CPACK_PACKAGE_CONTACT "agent maintainers <agent@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line Bluetooth pairing agent")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "command-line Bluetooth pairing agent
 agent answers the pairing requests of the Bluetooth daemon (org.vorra) on
 the D-Bus system bus from its command line alone: a fixed PIN or passkey,
 an optional delay, or reject mode. It suits headless boards and services.
 .
 The package also holds vorra-sim, a simulated Bluetooth daemon that plays
 scenarios against the agent, and an example systemd unit.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libdbus runtime and the C++ library, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Install with DESTDIR and the final prefix, which the example unit names.
set(CPACK_SET_DESTDIR ON)
include(CPack)
