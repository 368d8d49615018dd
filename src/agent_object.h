// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The agent object, which answers the Bluetooth daemon's requests.
#pragma once

#include <dbus/dbus.h>

extern const DBusObjectPathVTable agent_table;
