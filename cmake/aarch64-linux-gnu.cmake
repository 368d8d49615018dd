# SPDX-FileCopyrightText: 2026 The agent authors
# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM Linux (arm64) with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 libraries of Debian multiarch
# (libdbus-1-dev:arm64):
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(debian_triplet aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
