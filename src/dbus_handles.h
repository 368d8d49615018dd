// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// Owners for libdbus handles, so that every message, pending call and error
// record is released by the scope that made it.
#pragma once

#include <dbus/dbus.h>

#include <memory>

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
    bool is_set() const noexcept { return dbus_error_is_set(&error_) != 0; }
    const char* message() const noexcept { return error_.message; }
    void free() noexcept { dbus_error_free(&error_); }

private:
    DBusError error_;
};
