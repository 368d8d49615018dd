# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM Linux (armhf) with Debian's cross compiler
# (g++-arm-linux-gnueabihf) and the armhf libraries of Debian multiarch
# (libdbus-1-dev:armhf):
#   cmake -S . -B build-armhf --toolchain cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(debian_triplet arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
