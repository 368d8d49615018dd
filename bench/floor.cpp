// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The yardstick for the agent: the least a libdbus program can do to serve
// the same three requests the same way. It looks up the default adapter,
// publishes the same object path, registers it, answers only the unique name
// that owns "org.vorra" (learnt from the lookup reply, followed through
// NameOwnerChanged), writes the same line-buffered progress lines, flushes
// after each reply and runs the same 500 ms dispatch loop. Nothing else: no
// options, no retries, no other requests, no shutdown.
// Usage: floor PASSKEY
#include "dbus_handles.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string.h>

namespace {

// Serves requests from two libdbus callbacks after a strictly ordered start in main: look up the
// adapter, note who answered, export the object path, register it, then dispatch until the
// connection ends. The callbacks run inside that dispatch loop and share daemon_owner:
// follow_daemon_owner rewrites it when the name changes hands, and answer compares each caller
// with it. A failed step of the start ends the process with status 1.
constexpr char daemon_service[] = "org.vorra";
constexpr char agent_interface[] = "org.vorra.Agent";

const char* passkey;
// Empty means that the service has no known owner, and answer then serves nobody.
char daemon_owner[DBUS_MAXIMUM_NAME_LENGTH + 1];

// When a name is given up, the signal carries an empty new owner, which clears the record. A name
// too long for the buffer clears it as well, since a shortened copy would name someone else.
void remember_daemon_owner(const char* unique_name)
{
    const std::size_t length = unique_name ? std::strlen(unique_name) : 0;
    if (length == 0 || length >= sizeof daemon_owner) {
        daemon_owner[0] = '\0';
        return;
    }
    std::memcpy(daemon_owner, unique_name, length);
    daemon_owner[length] = '\0';
}

DBusHandlerResult follow_daemon_owner(DBusConnection*, DBusMessage* message, void*)
{
    const char* sender = dbus_message_get_sender(message);
    const char* name;
    const char* old_owner;
    const char* new_owner;
    // The bus stamps the sender on each message, so a signal of the same name from another client
    // fails the sender test. The strings belong to the message, which is why remember_daemon_owner
    // copies the new owner.
    if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged") && sender &&
        std::strcmp(sender, DBUS_SERVICE_DBUS) == 0 &&
        dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                              &new_owner, DBUS_TYPE_INVALID) &&
        std::strcmp(name, daemon_service) == 0)
        remember_daemon_owner(new_owner);
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Takes over the reply; libdbus keeps its own reference to a queued message, so releasing ours on
// return is fine. The flush writes it out now instead of at the next turn of the loop.
DBusHandlerResult send_reply(DBusConnection* connection, message_ptr reply)
{
    dbus_connection_send(connection, reply.get(), nullptr);
    dbus_connection_flush(connection);
    return DBUS_HANDLER_RESULT_HANDLED;
}

DBusHandlerResult answer(DBusConnection* connection, DBusMessage* message, void*)
{
    const int request = dbus_message_is_method_call(message, agent_interface, "RequestPinCode")        ? 0
                        : dbus_message_is_method_call(message, agent_interface, "RequestPasskey")      ? 1
                        : dbus_message_is_method_call(message, agent_interface, "RequestConfirmation") ? 2
                                                                                                       : -1;
    const char* sender = dbus_message_get_sender(message);
    if (request < 0 || !sender || daemon_owner[0] == '\0' || std::strcmp(sender, daemon_owner) != 0)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    const char* device;
    dbus_uint32_t shown_passkey;
    // Only the confirmation carries a number after the device path. A call whose arguments do not
    // fit is left unhandled, and libdbus then answers it with an error.
    if (!(request == 2 ? dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_UINT32,
                                               &shown_passkey, DBUS_TYPE_INVALID)
                       : dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_INVALID)))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    message_ptr reply{dbus_message_new_method_return(message)};
    // This result makes libdbus deliver the message again later. The progress line is printed only
    // after this point, so a repeated delivery does not print it twice.
    if (!reply)
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    if (request == 0) {
        std::printf("Pincode request for device %s\n", device);
        dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &passkey, DBUS_TYPE_INVALID);
    } else if (request == 1) {
        std::printf("Passkey request for device %s\n", device);
        // The text and the number can differ: a passkey of "000042" goes out whole as a string but
        // as 42 here.
        const dbus_uint32_t number = static_cast<dbus_uint32_t>(std::strtoul(passkey, nullptr, 10));
        dbus_message_append_args(reply.get(), DBUS_TYPE_UINT32, &number, DBUS_TYPE_INVALID);
    } else {
        std::printf("Confirmation request of %u for device %s\n", static_cast<unsigned>(shown_passkey), device);
    }
    return send_reply(connection, std::move(reply));
}

const DBusObjectPathVTable agent_table = {
    .unregister_function = nullptr,
    .message_function = answer,
    .dbus_internal_pad1 = nullptr,
    .dbus_internal_pad2 = nullptr,
    .dbus_internal_pad3 = nullptr,
    .dbus_internal_pad4 = nullptr,
};

// A timeout of -1 selects the default of libdbus. An error reply also comes back as null, so a
// non-null result means success.
message_ptr call_daemon(DBusConnection* connection, message_ptr call)
{
    message_ptr reply{dbus_connection_send_with_reply_and_block(connection, call.get(), -1, nullptr)};
    if (reply)
        dbus_connection_flush(connection);
    return reply;
}

} // namespace

int main(int argc, char** argv)
{
    // Output to a file would be fully buffered by default, and the benchmark kills this process,
    // so unwritten lines would be lost. setvbuf has to come before the first output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
        return 1;
    passkey = argv[1];

    connection_ptr connection{dbus_bus_get(DBUS_BUS_SYSTEM, nullptr)};
    if (!connection)
        return 1;

    message_ptr lookup{call_daemon(connection.get(), message_ptr{dbus_message_new_method_call(
                                                         daemon_service, "/", "org.vorra.Manager", "DefaultAdapter")})};
    const char* found_path;
    if (!lookup || !dbus_message_get_args(lookup.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &found_path, DBUS_TYPE_INVALID))
        return 1;
    // Kept for the life of the process, like the agent's copy.
    const std::unique_ptr<char, decltype(&std::free)> adapter_copy{strdup(found_path), &std::free};
    const char* adapter_path = adapter_copy.get();
    if (!adapter_path)
        return 1;
    // The sender's name lives inside the lookup message, so it has to be copied before the reset
    // below, as the adapter path was above.
    remember_daemon_owner(dbus_message_get_sender(lookup.get()));
    lookup.reset();

    char agent_path[128];
    std::snprintf(agent_path, sizeof agent_path, "/org/vorra/agent_%d", static_cast<int>(getpid()));
    // Exported before RegisterAgent is sent, so a request that follows the registration at once
    // finds its handler.
    if (!dbus_connection_register_object_path(connection.get(), agent_path, &agent_table, nullptr))
        return 1;

    message_ptr registration{
        dbus_message_new_method_call(daemon_service, adapter_path, "org.vorra.Adapter", "RegisterAgent")};
    const char* path = agent_path;
    const char* capability = "DisplayYesNo";
    dbus_message_append_args(registration.get(), DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_STRING, &capability,
                             DBUS_TYPE_INVALID);
    if (!call_daemon(connection.get(), std::move(registration)))
        return 1;

    dbus_connection_add_filter(connection.get(), follow_daemon_owner, nullptr, nullptr);
    // With a null error argument the call does not wait for the bus to answer.
    dbus_bus_add_match(connection.get(), "interface=org.freedesktop.DBus,member=NameOwnerChanged,arg0=org.vorra",
                       nullptr);

    while (dbus_connection_read_write_dispatch(connection.get(), 500)) {
    }
    return 0;
}
