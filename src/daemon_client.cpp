// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "daemon_client.h"

#include "agent_settings.h"
#include "dbus_handles.h"
#include "journal_priority.h"
#include "reserved_path.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string.h>

namespace {

constexpr char manager_interface[] = "org.vorra.Manager";
constexpr char adapter_interface[] = "org.vorra.Adapter";
// Room for the match rule on the changes of the daemon's name's owner.
constexpr std::size_t match_rule_bytes = 160;

// The unique name that owns the daemon's bus name: the only peer the agent
// answers. A fixed buffer, so the filter can update it without allocating.
char daemon_owner[DBUS_MAXIMUM_NAME_LENGTH + 1];

// The serial of the question to the bus who owns the daemon's name, asked
// once the bus tells the agent of every change of owner; 0 when no answer is
// awaited.
dbus_uint32_t owner_question_serial = 0;

// A pairing request is queued and its reply has not been dispatched yet.
bool pairing_outstanding = false;

// The adapter lookups made so far, one for each round of the wait for an
// adapter.
unsigned adapter_lookups = 0;

// None, or a name too long for a unique name, leaves nobody to answer.
void remember_daemon_owner(const char* unique_name) noexcept
{
    daemon_owner[0] = '\0';
    if (unique_name == nullptr)
        return;
    const std::size_t length = std::strlen(unique_name);
    if (length < sizeof daemon_owner)
        std::memcpy(daemon_owner, unique_name, length + 1);
}

// The bus's answer to who owns the daemon's name: from here on every change
// that the bus tells of counts.
bool is_owner_answer(DBusMessage* message) noexcept
{
    const int type = dbus_message_get_type(message);
    return owner_question_serial != 0 && dbus_message_get_reply_serial(message) == owner_question_serial &&
           (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR);
}

// An error means that the name has no owner, and nobody is served until it
// gets one.
void take_owner_answer(DBusMessage* message) noexcept
{
    owner_question_serial = 0;
    const char* owner = nullptr;
    if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
        dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID))
        remember_daemon_owner(owner);
    else
        remember_daemon_owner(nullptr);
}

void write_detail_line(priority level, scoped_error& error)
{
    if (error.is_set()) {
        report(level, {error.message(), "\n"});
        error.free();
    }
}

void write_lookup_failure(priority level, const char* adapter_name)
{
    if (adapter_name)
        report(level, {"Can't find adapter ", adapter_name, "\n"});
    else
        report(level, "Can't get default adapter\n");
}

message_ptr new_manager_call(const char* member)
{
    message_ptr call{dbus_message_new_method_call(daemon_service, "/", manager_interface, member)};
    if (!call)
        report(priority::warning, "Can't allocate new method call\n");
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
        // Routine while the daemon has no adapter; the end of the run once
        // the bus is gone.
        const priority level = dbus_connection_get_is_connected(connection) ? adapter_wait_priority() : priority::error;
        write_lookup_failure(level, adapter_name);
        write_detail_line(level, error);
        return nullptr;
    }

    const char* path = nullptr;
    if (!dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID)) {
        // The daemon's fault, not the wait's routine.
        report(priority::warning, "Can't get reply arguments\n");
        write_detail_line(priority::warning, error);
        return nullptr;
    }
    // A daemon's fault too: sent to such a path, RegisterAgent would cost the
    // agent its connection.
    if (is_reserved_path(path)) {
        report(priority::warning, "Can't get reply arguments\n");
        report(priority::warning, {"Object path ", path, " is reserved for the bus's local use\n"});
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

// Sends a call that the daemon must accept with a method return; a refusal
// is reported at `level`.
int call_daemon(DBusConnection* connection, message_ptr call, priority level, const char* failure_line)
{
    scoped_error error;
    message_ptr reply{
        dbus_connection_send_with_reply_and_block(connection, call.get(), DBUS_TIMEOUT_USE_DEFAULT, error.get())};
    call.reset();
    if (!reply) {
        report(level, failure_line);
        write_detail_line(level, error);
        return -1;
    }
    reply.reset();
    dbus_connection_flush(connection);
    return 0;
}

// A failure to make it is reported at `level`.
message_ptr new_adapter_call(const char* adapter_path, const char* member, priority level)
{
    message_ptr call{dbus_message_new_method_call(daemon_service, adapter_path, adapter_interface, member)};
    if (!call)
        report(level, "Can't allocate new method call\n");
    return call;
}

void write_pairing_error(DBusMessage* reply)
{
    scoped_error error;
    dbus_set_error_from_message(error.get(), reply);
    report(priority::error, "Can't create paired device\n");
    report(priority::error, {error.is_set() ? error.message() : "", "\n"});
}

// Runs from libdbus when the pairing reply is dispatched, or when the timeout makes libdbus supply
// an error reply itself. Either outcome sets __io_terminated, but only an error sets __io_failed.
// Clearing pairing_outstanding first keeps a later loss of the daemon from counting as a failed
// pairing.
void create_paired_device_reply(DBusPendingCall* pending, void* /*user_data*/) noexcept
{
    pairing_outstanding = false;
    __io_terminated = 1;
    // Stealing passes the reply's reference to this function, and message_ptr gives it back.
    message_ptr reply{dbus_pending_call_steal_reply(pending)};
    if (reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) {
        write_pairing_error(reply.get());
        __io_failed = 1;
    }
}

} // namespace

text_ptr get_adapter_path(DBusConnection* connection, const char* adapter_name)
{
    ++adapter_lookups;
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
    // A refusal ends the run.
    message_ptr call = new_adapter_call(adapter_path, "RegisterAgent", priority::error);
    if (!call)
        return -1;
    dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &agent_path, DBUS_TYPE_STRING, &capability,
                             DBUS_TYPE_INVALID);
    return call_daemon(connection, std::move(call), priority::error, "Can't register agent\n");
}

int unregister_agent(DBusConnection* connection, const char* adapter_path, const char* agent_path)
{
    // The run ends with 0 all the same.
    message_ptr call = new_adapter_call(adapter_path, "UnregisterAgent", priority::warning);
    if (!call)
        return -1;
    dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &agent_path, DBUS_TYPE_INVALID);
    if (call_daemon(connection, std::move(call), priority::warning, "Can't unregister agent\n") < 0)
        return -1;
    dbus_connection_unregister_object_path(connection, agent_path);
    return 0;
}

int create_paired_device(DBusConnection* connection, const char* adapter_path, const char* agent_path,
                         const char* capability, const char* device)
{
    message_ptr call = new_adapter_call(adapter_path, "CreatePairedDevice", priority::error);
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
        report(priority::error, "Not enough memory for message send\n");
        return -1;
    }
    dbus_connection_flush(connection);
    return 0;
}

void follow_daemon_owner(DBusConnection* connection) noexcept
{
    char rule[match_rule_bytes];
    std::snprintf(rule, sizeof rule, "type='signal',sender='%s',interface='%s',member='NameOwnerChanged',arg0='%s'",
                  DBUS_SERVICE_DBUS, DBUS_INTERFACE_DBUS, daemon_service);
    dbus_bus_add_match(connection, rule, nullptr);

    // Built field by field, so that the agent's own calls of
    // dbus_message_new_method_call stay its calls to the daemon, in their
    // order: the fault-injection tests fail them by number. Without the
    // question the lookup's answerer stays the daemon until the bus tells of
    // a change.
    message_ptr question{dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_CALL)};
    const char* name = daemon_service;
    if (!question || !dbus_message_set_destination(question.get(), DBUS_SERVICE_DBUS) ||
        !dbus_message_set_path(question.get(), DBUS_PATH_DBUS) ||
        !dbus_message_set_interface(question.get(), DBUS_INTERFACE_DBUS) ||
        !dbus_message_set_member(question.get(), "GetNameOwner") ||
        !dbus_message_append_args(question.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID))
        return;
    dbus_uint32_t serial = 0;
    if (dbus_connection_send(connection, question.get(), &serial))
        owner_question_serial = serial;
}

DBusHandlerResult agent_filter(DBusConnection* /*connection*/, DBusMessage* message, void* /*user_data*/) noexcept
{
    // Anyone can send a look-alike, even straight to us; only the bus's own counts.
    const char* sender = dbus_message_get_sender(message);
    const bool from_bus = sender != nullptr && std::strcmp(sender, DBUS_SERVICE_DBUS) == 0;

    if (from_bus && is_owner_answer(message)) {
        take_owner_answer(message);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    if (!dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged") || !from_bus)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                               DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID)) {
        report(priority::warning, "Invalid arguments for NameOwnerChanged signal");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    // A change that came before the bus's answer is in that answer already.
    if (std::strcmp(name, daemon_service) == 0 && owner_question_serial == 0) {
        if (*new_owner == '\0') {
            // A normal end, unless it leaves a pairing unanswered.
            report(pairing_outstanding ? priority::error : priority::notice, "Agent has been terminated\n");
            __io_terminated = 1;
            if (pairing_outstanding)
                __io_failed = 1;
        } else {
            remember_daemon_owner(new_owner);
        }
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

priority adapter_wait_priority() noexcept
{
    return adapter_lookups <= 1 ? priority::notice : priority::info;
}

bool is_daemon_sender(const char* sender) noexcept
{
    // Without the test for an empty owner, an empty sender would match before any owner has been
    // learnt.
    return sender != nullptr && daemon_owner[0] != '\0' && std::strcmp(sender, daemon_owner) == 0;
}
