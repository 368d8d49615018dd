// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// One D-Bus argument in a form tests can build, compare and print.
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fake_vorra {

// Basic types carry their content; containers and other types are recorded
// by their type code only, which is enough to tell a test what arrived.
struct value {
    int type = DBUS_TYPE_INVALID;
    std::string text;         // string, object path
    std::uint64_t number = 0; // integers (signed ones sign-extended), booleans
    double real = 0.0;        // double

    static value string(std::string s);
    static value object_path(std::string s);
    static value uint32(std::uint32_t n);
    static value int32(std::int32_t n);
    static value boolean(bool b);
    static value byte(std::uint8_t n);

    // For failure messages, e.g. `string "abc"`, `uint32 42`, `object_path /x`.
    std::string to_string() const;

    friend bool operator==(const value&, const value&) = default;
};

std::string to_string(const std::vector<value>& values);

// A text that libdbus may give as none, such as the sender of a message that
// has none, as the empty string.
std::string text_or_empty(const char* text);

// Reads every top-level argument of a message.
std::vector<value> read_args(DBusMessage* message);

// Appends arguments; throws std::invalid_argument for a type that cannot be
// sent this way or content libdbus would reject (bad UTF-8, bad object path).
void append_args(DBusMessage* message, const std::vector<value>& values);

} // namespace fake_vorra
