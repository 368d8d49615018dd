// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "daemon_client.h"

#include "agent_settings.h"
#include "dbus_handles.h"

#include <cstdio>
#include <cstring>
#include <string.h>

namespace {

constexpr char manager_interface[] = "org.vorra.Manager";
constexpr char adapter_interface[] = "org.vorra.Adapter";

// The unique name that owns the daemon's bus name: the only peer the agent
// answers. A fixed buffer, so the filter can update it without allocating.
char daemon_owner[DBUS_MAXIMUM_NAME_LENGTH + 1];

// A pairing request is queued and its reply has not been dispatched yet.
bool pairing_outstanding = false;

void remember_daemon_owner(const char* unique_name) noexcept
{
    const std::size_t length = unique_name ? std::strlen(unique_name) : 0;
    if (length >= sizeof daemon_owner) {
        daemon_owner[0] = '\0';
        return;
    }
    std::memcpy(daemon_owner, unique_name, length);
    daemon_owner[length] = '\0';
}

void write_detail_line(scoped_error& error)
{
    if (error.is_set()) {
        std::fprintf(stderr, "%s\n", error.message());
        error.free();
    }
}

void write_lookup_failure(const char* adapter_name)
{
    if (adapter_name)
        std::fprintf(stderr, "Can't find adapter %s\n", adapter_name);
    else
        std::fputs("Can't get default adapter\n", stderr);
}

message_ptr new_manager_call(const char* member)
{
    message_ptr call{dbus_message_new_method_call(daemon_service, "/", manager_interface, member)};
    if (!call)
        std::fputs("Can't allocate new method call\n", stderr);
    return call;
}

// Sends a lookup, DefaultAdapter or FindAdapter for adapter_name, and takes
// the adapter's path from its reply.
text_ptr adapter_path_from(DBusConnection* connection, message_ptr call, const char* adapter_name)
{
    scoped_error error;
    message_ptr reply{
        dbus_connection_send_with_reply_and_block(connection, call.get(), DBUS_TIMEOUT_USE_DEFAULT, error.get())};
    call.reset();
    if (!reply) {
        write_lookup_failure(adapter_name);
        write_detail_line(error);
        return nullptr;
    }

    const char* path = nullptr;
    if (!dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID)) {
        std::fputs("Can't get reply arguments\n", stderr);
        write_detail_line(error);
        return nullptr;
    }

    text_ptr adapter_path{strdup(path)};
    // The peer that named the adapter is the one caller the agent will answer.
    if (adapter_path)
        remember_daemon_owner(dbus_message_get_sender(reply.get()));
    reply.reset();
    dbus_connection_flush(connection);
    return adapter_path;
}

text_ptr get_default_adapter_path(DBusConnection* connection)
{
    message_ptr call = new_manager_call("DefaultAdapter");
    if (!call)
        return nullptr;
    return adapter_path_from(connection, std::move(call), nullptr);
}

// Sends a call that the daemon must accept with a method return.
int call_daemon(DBusConnection* connection, message_ptr call, const char* failure_line)
{
    scoped_error error;
    message_ptr reply{
        dbus_connection_send_with_reply_and_block(connection, call.get(), DBUS_TIMEOUT_USE_DEFAULT, error.get())};
    call.reset();
    if (!reply) {
        std::fputs(failure_line, stderr);
        write_detail_line(error);
        return -1;
    }
    reply.reset();
    dbus_connection_flush(connection);
    return 0;
}

message_ptr new_adapter_call(const char* adapter_path, const char* member)
{
    message_ptr call{dbus_message_new_method_call(daemon_service, adapter_path, adapter_interface, member)};
    if (!call)
        std::fputs("Can't allocate new method call\n", stderr);
    return call;
}

void write_pairing_error(DBusMessage* reply)
{
    scoped_error error;
    dbus_set_error_from_message(error.get(), reply);
    std::fputs("Can't create paired device\n", stderr);
    std::fprintf(stderr, "%s\n", error.is_set() ? error.message() : "");
}

void create_paired_device_reply(DBusPendingCall* pending, void* /*user_data*/) noexcept
{
    pairing_outstanding = false;
    __io_terminated = 1;
    message_ptr reply{dbus_pending_call_steal_reply(pending)};
    if (reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) {
        write_pairing_error(reply.get());
        __io_failed = 1;
    }
}

} // namespace

text_ptr get_adapter_path(DBusConnection* connection, const char* adapter_name)
{
    if (!adapter_name)
        return get_default_adapter_path(connection);
    message_ptr call = new_manager_call("FindAdapter");
    if (!call)
        return nullptr;
    dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &adapter_name, DBUS_TYPE_INVALID);
    return adapter_path_from(connection, std::move(call), adapter_name);
}

int register_agent(DBusConnection* connection, const char* adapter_path, const char* agent_path, const char* capability)
{
    message_ptr call = new_adapter_call(adapter_path, "RegisterAgent");
    if (!call)
        return -1;
    dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &agent_path, DBUS_TYPE_STRING, &capability,
                             DBUS_TYPE_INVALID);
    return call_daemon(connection, std::move(call), "Can't register agent\n");
}

int unregister_agent(DBusConnection* connection, const char* adapter_path, const char* agent_path)
{
    message_ptr call = new_adapter_call(adapter_path, "UnregisterAgent");
    if (!call)
        return -1;
    dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &agent_path, DBUS_TYPE_INVALID);
    if (call_daemon(connection, std::move(call), "Can't unregister agent\n") < 0)
        return -1;
    dbus_connection_unregister_object_path(connection, agent_path);
    return 0;
}

int create_paired_device(DBusConnection* connection, const char* adapter_path, const char* agent_path,
                         const char* capability, const char* device)
{
    message_ptr call = new_adapter_call(adapter_path, "CreatePairedDevice");
    if (!call)
        return -1;
    dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &device, DBUS_TYPE_OBJECT_PATH, &agent_path,
                             DBUS_TYPE_STRING, &capability, DBUS_TYPE_INVALID);

    exit_on_release = 0;

    DBusPendingCall* raw_pending = nullptr;
    const bool queued =
        dbus_connection_send_with_reply(connection, call.get(), &raw_pending, DBUS_TIMEOUT_USE_DEFAULT) != 0;
    // The connection keeps its own reference until the reply has been handed
    // to the notification.
    pending_call_ptr pending{raw_pending};
    if (pending) {
        pairing_outstanding = true;
        dbus_pending_call_set_notify(pending.get(), create_paired_device_reply, nullptr, nullptr);
    }
    call.reset();
    if (!queued) {
        std::fputs("Not enough memory for message send\n", stderr);
        return -1;
    }
    dbus_connection_flush(connection);
    return 0;
}

DBusHandlerResult agent_filter(DBusConnection* /*connection*/, DBusMessage* message, void* /*user_data*/) noexcept
{
    if (!dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged"))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    // Anyone can send a look-alike, even straight to us; only the bus's own counts.
    const char* sender = dbus_message_get_sender(message);
    if (!sender || std::strcmp(sender, DBUS_SERVICE_DBUS) != 0)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                               DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID)) {
        std::fputs("Invalid arguments for NameOwnerChanged signal", stderr);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    if (std::strcmp(name, daemon_service) == 0) {
        if (*new_owner == '\0') {
            std::fputs("Agent has been terminated\n", stderr);
            __io_terminated = 1;
            if (pairing_outstanding)
                __io_failed = 1;
        } else {
            remember_daemon_owner(new_owner);
        }
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

bool is_daemon_sender(const char* sender) noexcept
{
    return sender != nullptr && daemon_owner[0] != '\0' && std::strcmp(sender, daemon_owner) == 0;
}
