// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The owner of a private connection, which libdbus wants closed before its
// last reference goes.
#pragma once

#include "dbus_handles.h"

#include <dbus/dbus.h>

#include <memory>

namespace fake_vorra {

struct connection_close {
    void operator()(DBusConnection* connection) const noexcept
    {
        dbus_connection_close(connection);
        connection_unref{}(connection);
    }
};
using private_connection_ptr = std::unique_ptr<DBusConnection, connection_close>;

} // namespace fake_vorra
