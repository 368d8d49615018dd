// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// Preloaded into the agent, this library makes one libdbus call fail as it
// would for want of memory, so that a test can see from outside what the
// program does then. FAIL_DBUS_CALL=NAME:N fails the Nth call (from 1) of
// NAME that the program itself makes; the calls that libdbus makes to its
// own functions are not counted, and every call but that one goes to libdbus.
#include <dbus/dbus.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace {

// True for a caller inside the object that defines `real`: libdbus calling
// itself.
bool called_from_within(const void* caller, void* real) noexcept
{
    Dl_info caller_object;
    Dl_info real_object;
    return dladdr(caller, &caller_object) != 0 && dladdr(real, &real_object) != 0 &&
           caller_object.dli_fbase == real_object.dli_fbase;
}

// N of FAIL_DBUS_CALL=NAME:N when it names this function, else 0.
long failing_call(const char* name) noexcept
{
    const char* setting = std::getenv("FAIL_DBUS_CALL");
    const std::size_t length = std::strlen(name);
    if (!setting || std::strncmp(setting, name, length) != 0 || setting[length] != ':')
        return 0;
    return std::strtol(setting + length + 1, nullptr, 10);
}

bool fails_now(const char* name, void* real, const void* caller) noexcept
{
    static long calls = 0;
    const long nth = failing_call(name);
    if (nth <= 0 || called_from_within(caller, real))
        return false;
    return ++calls == nth;
}

// libdbus's definition of the function, or none when this call must fail.
template <typename Function> Function* real_unless_failing(const char* name, const void* caller) noexcept
{
    auto* real = reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
    return fails_now(name, reinterpret_cast<void*>(real), caller) ? nullptr : real;
}

} // namespace

extern "C" {

DBusMessage* dbus_message_new_method_return(DBusMessage* method_call)
{
    auto* real = real_unless_failing<decltype(dbus_message_new_method_return)>("dbus_message_new_method_return",
                                                                               __builtin_return_address(0));
    return real ? real(method_call) : nullptr;
}

DBusMessage* dbus_message_new_error(DBusMessage* reply_to, const char* error_name, const char* error_message)
{
    auto* real =
        real_unless_failing<decltype(dbus_message_new_error)>("dbus_message_new_error", __builtin_return_address(0));
    return real ? real(reply_to, error_name, error_message) : nullptr;
}

DBusMessage* dbus_message_new_method_call(const char* destination, const char* path, const char* iface,
                                          const char* method)
{
    auto* real = real_unless_failing<decltype(dbus_message_new_method_call)>("dbus_message_new_method_call",
                                                                             __builtin_return_address(0));
    return real ? real(destination, path, iface, method) : nullptr;
}

dbus_bool_t dbus_connection_send_with_reply(DBusConnection* connection, DBusMessage* message,
                                            DBusPendingCall** pending_return, int timeout_milliseconds)
{
    auto* real = real_unless_failing<decltype(dbus_connection_send_with_reply)>("dbus_connection_send_with_reply",
                                                                                __builtin_return_address(0));
    if (real)
        return real(connection, message, pending_return, timeout_milliseconds);
    if (pending_return)
        *pending_return = nullptr;
    return FALSE;
}

dbus_bool_t dbus_connection_register_object_path(DBusConnection* connection, const char* path,
                                                 const DBusObjectPathVTable* vtable, void* user_data)
{
    auto* real = real_unless_failing<decltype(dbus_connection_register_object_path)>(
        "dbus_connection_register_object_path", __builtin_return_address(0));
    return real ? real(connection, path, vtable, user_data) : FALSE;
}

dbus_bool_t dbus_connection_add_filter(DBusConnection* connection, DBusHandleMessageFunction function, void* user_data,
                                       DBusFreeFunction free_data_function)
{
    auto* real = real_unless_failing<decltype(dbus_connection_add_filter)>("dbus_connection_add_filter",
                                                                           __builtin_return_address(0));
    return real ? real(connection, function, user_data, free_data_function) : FALSE;
}

} // extern "C"
