# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# What the cross builds with Debian's cross compilers share; a toolchain
# file sets CMAKE_SYSTEM_PROCESSOR and debian_triplet, then includes this.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${debian_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${debian_triplet}-g++)

# Multiarch keeps the libraries of the architecture under
# /usr/lib/TRIPLET, which the cross compiler searches by itself; programs
# come from the host.
set(CMAKE_LIBRARY_ARCHITECTURE ${debian_triplet})
set(CMAKE_FIND_ROOT_PATH /usr/${debian_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must describe the architecture's dbus-1, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${debian_triplet}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
