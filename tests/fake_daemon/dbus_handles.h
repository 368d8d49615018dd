// Owners for libdbus handles used by the fake daemon library, so every
// reference taken is released by the scope that took it.
#pragma once

#include <dbus/dbus.h>

#include <memory>

namespace fake_vorra {

struct message_unref {
    void operator()(DBusMessage* message) const noexcept { dbus_message_unref(message); }
};
using message_ptr = std::unique_ptr<DBusMessage, message_unref>;

struct pending_call_unref {
    void operator()(DBusPendingCall* pending) const noexcept { dbus_pending_call_unref(pending); }
};
using pending_call_ptr = std::unique_ptr<DBusPendingCall, pending_call_unref>;

struct connection_unref {
    void operator()(DBusConnection* connection) const noexcept { dbus_connection_unref(connection); }
};
using connection_ptr = std::unique_ptr<DBusConnection, connection_unref>;

class scoped_error {
public:
    scoped_error() noexcept { dbus_error_init(&error_); }
    ~scoped_error() { dbus_error_free(&error_); }
    scoped_error(const scoped_error&) = delete;
    scoped_error& operator=(const scoped_error&) = delete;

    DBusError* get() noexcept { return &error_; }
    const char* message() const noexcept { return error_.message; }

private:
    DBusError error_;
};

}  // namespace fake_vorra
