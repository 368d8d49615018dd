// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The object paths that D-Bus keeps for itself.
#pragma once

#include <dbus/dbus.h>

#include <cstring>

// D-Bus reserves the local path, and libdbus refuses every message whose
// path begins with its text: that path itself, the paths below it and one
// whose last element goes on. The bus drops a peer that sends one.
inline bool is_reserved_path(const char* path) noexcept
{
    return std::strncmp(path, DBUS_PATH_LOCAL, sizeof DBUS_PATH_LOCAL - 1) == 0;
}
