// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "fake_vorra/value.h"

#include <new>
#include <stdexcept>

namespace fake_vorra {

// Converts between value, a flat record tagged with a D-Bus type code, and the arguments of a
// message. The factories and read_args store an argument in the same form, with unused fields at
// their defaults, so == can compare what a test built with what arrived. append_args goes the
// other way and checks text before libdbus sees it. Integers and booleans share one unsigned
// 64-bit field, and the type code decides how it is read back.
value value::string(std::string s)
{
    return value{DBUS_TYPE_STRING, std::move(s), 0, 0.0};
}

value value::object_path(std::string s)
{
    return value{DBUS_TYPE_OBJECT_PATH, std::move(s), 0, 0.0};
}

value value::uint32(std::uint32_t n)
{
    return value{DBUS_TYPE_UINT32, {}, n, 0.0};
}

value value::int32(std::int32_t n)
{
    // Sign-extended to 64 bits, so -1 is stored with all 64 bits set; read_args must widen the
    // same way or equal values would compare unequal.
    return value{DBUS_TYPE_INT32, {}, static_cast<std::uint64_t>(static_cast<std::int64_t>(n)), 0.0};
}

value value::boolean(bool b)
{
    return value{DBUS_TYPE_BOOLEAN, {}, b ? 1u : 0u, 0.0};
}

value value::byte(std::uint8_t n)
{
    return value{DBUS_TYPE_BYTE, {}, n, 0.0};
}

std::string value::to_string() const
{
    switch (type) {
    case DBUS_TYPE_STRING:
        return "string \"" + text + "\"";
    case DBUS_TYPE_OBJECT_PATH:
        return "object_path " + text;
    case DBUS_TYPE_UINT32:
        return "uint32 " + std::to_string(number);
    case DBUS_TYPE_INT32:
        // Narrowing back to 32 bits restores the sign: the stored 18446744073709551615 prints as
        // -1.
        return "int32 " + std::to_string(static_cast<std::int32_t>(number));
    case DBUS_TYPE_BOOLEAN:
        return number != 0 ? "boolean true" : "boolean false";
    case DBUS_TYPE_BYTE:
        // number is a 64-bit integer, so a byte of 65 prints as "byte 65" and not as a letter.
        return "byte " + std::to_string(number);
    case DBUS_TYPE_INT64:
        return "int64 " + std::to_string(static_cast<std::int64_t>(number));
    case DBUS_TYPE_UINT64:
        return "uint64 " + std::to_string(number);
    case DBUS_TYPE_DOUBLE:
        return "double " + std::to_string(real);
    case DBUS_TYPE_INVALID:
        return "invalid";
    default:
        // D-Bus type codes are ASCII characters, so an array prints as type 'a'.
        return std::string("type '") + static_cast<char>(type) + "'";
    }
}

// An empty list gives "()", and a string with a number gives (string "a", uint32 1).
std::string to_string(const std::vector<value>& values)
{
    std::string result = "(";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0)
            result += ", ";
        result += values[i].to_string();
    }
    return result + ")";
}

std::string text_or_empty(const char* text)
{
    // Building a std::string from a null pointer is undefined, hence the test.
    return text ? text : "";
}

std::vector<value> read_args(DBusMessage* message)
{
    std::vector<value> result;
    DBusMessageIter iter;
    // False means the message has no arguments. Otherwise the iterator already stands on the first
    // one, which is why the loop reads before it advances.
    if (!dbus_message_iter_init(message, &iter))
        return result;
    do {
        // A fresh value each round keeps content of the previous argument out of the fields this
        // type does not use.
        value v;
        v.type = dbus_message_iter_get_arg_type(&iter);
        switch (v.type) {
        case DBUS_TYPE_STRING:
        case DBUS_TYPE_OBJECT_PATH: {
            const char* s = nullptr;
            dbus_message_iter_get_basic(&iter, static_cast<void*>(&s));
            // The pointer refers to memory inside the message; copying the text lets the result
            // outlive it.
            v.text = s;
            break;
        }
        case DBUS_TYPE_UINT32: {
            dbus_uint32_t n = 0;
            dbus_message_iter_get_basic(&iter, &n);
            v.number = n;
            break;
        }
        case DBUS_TYPE_INT32: {
            dbus_int32_t n = 0;
            dbus_message_iter_get_basic(&iter, &n);
            v.number = static_cast<std::uint64_t>(static_cast<std::int64_t>(n));
            break;
        }
        case DBUS_TYPE_BOOLEAN: {
            // libdbus writes a 32-bit dbus_bool_t, which would overrun a C++ bool.
            dbus_bool_t b = FALSE;
            dbus_message_iter_get_basic(&iter, &b);
            v.number = b ? 1 : 0;
            break;
        }
        case DBUS_TYPE_BYTE: {
            unsigned char n = 0;
            dbus_message_iter_get_basic(&iter, &n);
            v.number = n;
            break;
        }
        case DBUS_TYPE_INT64: {
            dbus_int64_t n = 0;
            dbus_message_iter_get_basic(&iter, &n);
            v.number = static_cast<std::uint64_t>(n);
            break;
        }
        case DBUS_TYPE_UINT64: {
            dbus_uint64_t n = 0;
            dbus_message_iter_get_basic(&iter, &n);
            v.number = n;
            break;
        }
        case DBUS_TYPE_DOUBLE:
            dbus_message_iter_get_basic(&iter, &v.real);
            break;
        // Containers and other types keep just their type code. The iterator does not descend into
        // them, so an array of three strings yields one value.
        default:
            break;
        }
        result.push_back(std::move(v));
    } while (dbus_message_iter_next(&iter));
    return result;
}

// Appends in order and stops at the first failure by throwing. Arguments before the bad one are
// then already in the message, so the caller should discard it.
void append_args(DBusMessage* message, const std::vector<value>& values)
{
    DBusMessageIter iter;
    dbus_message_iter_init_append(message, &iter);
    for (const value& v : values) {
        dbus_bool_t appended = FALSE;
        switch (v.type) {
        case DBUS_TYPE_STRING:
        case DBUS_TYPE_OBJECT_PATH: {
            // libdbus treats invalid content as a caller bug and may abort,
            // so reject it here with an exception the test can report.
            if (v.type == DBUS_TYPE_STRING ? !dbus_validate_utf8(v.text.c_str(), nullptr)
                                           : !dbus_validate_path(v.text.c_str(), nullptr)) {
                throw std::invalid_argument("cannot send " + v.to_string());
            }
            // libdbus expects the address of the char pointer, not the pointer itself, and copies
            // the text into the message.
            const char* s = v.text.c_str();
            appended = dbus_message_iter_append_basic(&iter, v.type, static_cast<const void*>(&s));
            break;
        }
        case DBUS_TYPE_UINT32: {
            const auto n = static_cast<dbus_uint32_t>(v.number);
            appended = dbus_message_iter_append_basic(&iter, v.type, &n);
            break;
        }
        case DBUS_TYPE_INT32: {
            // Keeps the low 32 bits, which undoes the sign extension: a stored -5 goes out as -5.
            const auto n = static_cast<dbus_int32_t>(v.number);
            appended = dbus_message_iter_append_basic(&iter, v.type, &n);
            break;
        }
        case DBUS_TYPE_BOOLEAN: {
            // Any nonzero number becomes TRUE, since libdbus accepts only 0 and 1 for a boolean.
            const dbus_bool_t b = v.number != 0 ? TRUE : FALSE;
            appended = dbus_message_iter_append_basic(&iter, v.type, &b);
            break;
        }
        case DBUS_TYPE_BYTE: {
            const auto n = static_cast<unsigned char>(v.number);
            appended = dbus_message_iter_append_basic(&iter, v.type, &n);
            break;
        }
        case DBUS_TYPE_INT64: {
            const auto n = static_cast<dbus_int64_t>(v.number);
            appended = dbus_message_iter_append_basic(&iter, v.type, &n);
            break;
        }
        case DBUS_TYPE_UINT64: {
            const dbus_uint64_t n = v.number;
            appended = dbus_message_iter_append_basic(&iter, v.type, &n);
            break;
        }
        case DBUS_TYPE_DOUBLE:
            appended = dbus_message_iter_append_basic(&iter, v.type, &v.real);
            break;
        // Reached by containers and by a default-made value, whose type is invalid. An array
        // recorded by read_args therefore cannot be sent on, as its content was not kept.
        default:
            throw std::invalid_argument("cannot send " + v.to_string());
        }
        // Type and text have been checked by now, so a failed append means that memory ran out.
        if (!appended)
            throw std::bad_alloc();
    }
}

} // namespace fake_vorra
