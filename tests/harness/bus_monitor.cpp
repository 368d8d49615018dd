// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "harness/bus_monitor.h"

#include "dbus_handles.h"
#include "fake_vorra/value.h"

#include <stdexcept>

namespace agent_test {

namespace {

using fake_vorra::text_or_empty;

// Turns a private bus connection into a monitor and records a summary of each message read from
// it. The constructor connects, registers and becomes a monitor before it starts the watcher
// thread, which from then on does the reading and appends to messages_ under mutex_. Queries copy
// or scan that list under the same lock. Nothing is removed from the list, so a wait also matches
// messages seen before it began.
constexpr int watch_interval_ms = 20;

seen_message describe(DBusMessage* message)
{
    seen_message seen;
    seen.type = dbus_message_get_type(message);
    seen.serial = dbus_message_get_serial(message);
    seen.reply_serial = dbus_message_get_reply_serial(message);
    seen.no_reply = dbus_message_get_no_reply(message) != 0;
    seen.sender = text_or_empty(dbus_message_get_sender(message));
    seen.destination = text_or_empty(dbus_message_get_destination(message));
    seen.path = text_or_empty(dbus_message_get_path(message));
    seen.interface = text_or_empty(dbus_message_get_interface(message));
    seen.member = text_or_empty(dbus_message_get_member(message));
    seen.error_name = text_or_empty(dbus_message_get_error_name(message));
    DBusMessageIter args;
    if (dbus_message_iter_init(message, &args)) {
        do {
            // Ends at the first argument of another type: a message with string, uint32, string
            // leaves one entry.
            if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRING)
                break;
            const char* text = nullptr;
            dbus_message_iter_get_basic(&args, static_cast<void*>(&text));
            // Copies the text, which belongs to the message and goes with it.
            seen.strings.emplace_back(text);
        } while (seen.strings.size() < 3 && dbus_message_iter_next(&args));
    }
    return seen;
}

void become_monitor(DBusConnection* connection)
{
    message_ptr call{dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, "org.freedesktop.DBus.Monitoring",
                                                  "BecomeMonitor")};
    if (!call)
        throw std::bad_alloc();
    DBusMessageIter args;
    DBusMessageIter rules;
    const dbus_uint32_t flags = 0;
    dbus_message_iter_init_append(call.get(), &args);
    // An empty array of match rules asks the bus for all messages.
    if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &rules) ||
        !dbus_message_iter_close_container(&args, &rules) ||
        !dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &flags))
        throw std::bad_alloc();
    scoped_error error;
    message_ptr reply{
        dbus_connection_send_with_reply_and_block(connection, call.get(), DBUS_TIMEOUT_USE_DEFAULT, error.get())};
    if (!reply)
        throw std::runtime_error(std::string("the bus refused the monitor: ") + error.message());
}

} // namespace

bus_monitor::bus_monitor(const std::string& bus_address)
{
    dbus_threads_init_default();
    scoped_error error;
    connection_.reset(dbus_connection_open_private(bus_address.c_str(), error.get()));
    if (!connection_)
        throw std::runtime_error("cannot connect to " + bus_address + ": " + error.message());
    dbus_connection_set_exit_on_disconnect(connection_.get(), FALSE);
    if (!dbus_bus_register(connection_.get(), error.get()))
        throw std::runtime_error(std::string("cannot register the monitor: ") + error.message());
    become_monitor(connection_.get());
    // Started last, since a constructor that throws runs no destructor, and destroying a joinable
    // thread would terminate the process.
    watcher_ = std::thread([this] { watch(); });
}

bus_monitor::~bus_monitor()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Joined with the lock released, because watch() takes it to see stopping_; an idle watcher
    // notices after at most about watch_interval_ms.
    watcher_.join();
}

void bus_monitor::watch()
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        // Waits for traffic without holding the lock; false means the connection is closed, and
        // what was recorded stays available.
        if (!dbus_connection_read_write(connection_.get(), watch_interval_ms))
            return;
        // One read can queue several messages, so the queue is drained before the next wait.
        while (DBusMessage* raw = dbus_connection_pop_message(connection_.get())) {
            const message_ptr message{raw};
            seen_message seen = describe(message.get());
            {
                std::lock_guard lock(mutex_);
                messages_.push_back(std::move(seen));
            }
            seen_.notify_all();
        }
    }
}

std::vector<seen_message> bus_monitor::messages() const
{
    std::lock_guard lock(mutex_);
    return messages_;
}

bool bus_monitor::wait_for(const std::function<bool(const seen_message&)>& match,
                           std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // Runs match with mutex_ held, so match must not call back into this monitor. Each wake-up
    // scans the list from its start.
    return seen_.wait_for(lock, timeout, [&] {
        for (const seen_message& message : messages_) {
            if (match(message))
                return true;
        }
        return false;
    });
}

bool bus_monitor::wait_gone(const std::string& unique_name, std::chrono::milliseconds timeout) const
{
    return wait_for(
        [&](const seen_message& message) {
            // The arguments are the name, its old owner and its new owner. A unique name is its
            // own owner, so the first two are equal when it leaves.
            return message.type == DBUS_MESSAGE_TYPE_SIGNAL && message.sender == DBUS_SERVICE_DBUS &&
                   message.member == "NameOwnerChanged" &&
                   message.strings == std::vector<std::string>{unique_name, unique_name, ""};
        },
        timeout);
}

std::vector<seen_message> replies_to(const std::vector<seen_message>& messages, const seen_message& call)
{
    std::vector<seen_message> replies;
    for (const seen_message& message : messages) {
        const bool is_reply =
            message.type == DBUS_MESSAGE_TYPE_METHOD_RETURN || message.type == DBUS_MESSAGE_TYPE_ERROR;
        // Serials are unique only per sender: :1.5 and :1.6 may both send a call with serial 7,
        // and the destination tells their replies apart.
        if (is_reply && message.destination == call.sender && message.reply_serial == call.serial)
            replies.push_back(message);
    }
    return replies;
}

std::vector<seen_message> calls_to(const std::vector<seen_message>& messages, const std::string& callee)
{
    std::vector<seen_message> calls;
    for (const seen_message& message : messages) {
        // Compares the destination as the caller wrote it, so a call addressed to a well-known
        // name is not found under its owner's unique name.
        if (message.type == DBUS_MESSAGE_TYPE_METHOD_CALL && message.destination == callee && !message.no_reply)
            calls.push_back(message);
    }
    return calls;
}

} // namespace agent_test
