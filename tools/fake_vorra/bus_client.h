// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// A private bus connection owned by a background thread, so tests can make
// and answer calls from their own thread without touching libdbus directly.
#pragma once

#include "dbus_handles.h"
#include "fake_vorra/private_connection.h"
#include "fake_vorra/value.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fake_vorra {

// Also error replies libdbus makes itself (timeout, disconnect) land here.
struct reply {
    bool is_error = false;
    std::string error_name;
    std::string error_text; // first string argument of an error, if any
    std::vector<value> args;
    std::string signature;
    std::string sender; // empty or "org.freedesktop.DBus" when not from the callee
    std::chrono::steady_clock::time_point received;
    // When the call went out on the connection; unset if it never did.
    std::optional<std::chrono::steady_clock::time_point> sent;
};

// The bus's answer to a name request.
struct name_request {
    // A DBUS_REQUEST_NAME_REPLY_* value, or 0 when the bus refused the
    // request with an error.
    int reply = 0;
    std::string error_name;
    std::string error_text;

    bool owned() const
    {
        return reply == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER || reply == DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER;
    }
};

class bus_client {
public:
    // Connects and registers on the bus; throws std::runtime_error on failure.
    explicit bus_client(const std::string& bus_address);
    ~bus_client();
    bus_client(const bus_client&) = delete;
    bus_client& operator=(const bus_client&) = delete;

    std::string unique_name() const;

    // True if this connection is the primary owner after the request.
    bool request_name(const std::string& name, unsigned flags);
    // The same request, with what the bus said: a name that another
    // connection owns is no refusal by the bus's policy.
    name_request request_name_answer(const std::string& name, unsigned flags);
    void release_name(const std::string& name);

    // A missing interface sends the call without an interface field.
    std::future<reply> call_async(const std::string& destination, const std::string& path,
                                  std::optional<std::string> interface, const std::string& member,
                                  std::vector<value> args, int timeout_ms = 25000);
    reply call(const std::string& destination, const std::string& path, std::optional<std::string> interface,
               const std::string& member, std::vector<value> args, int timeout_ms = 25000);

    void send_signal(std::optional<std::string> destination, const std::string& path, const std::string& interface,
                     const std::string& member, std::vector<value> args);

    // Closes the connection now (the bus releases its names) and stops the
    // thread; calls still waiting complete with an error reply. Idempotent.
    void disconnect();

protected:
    // Runs on the pump thread for each incoming method call; returns true if
    // it answered or kept the call, false to leave it to libdbus.
    using method_handler = std::function<bool(DBusConnection*, DBusMessage*)>;
    void set_method_handler(method_handler handler);

    // Runs a job on the pump thread; false once the pump has stopped.
    bool post(std::function<void(DBusConnection*)> job);

    // Runs a job on the pump thread and waits for its result; nullopt once
    // the pump has stopped.
    template <typename Result, typename Job> std::optional<Result> run_on_pump(Job job)
    {
        auto done = std::make_shared<std::promise<Result>>();
        auto result = done->get_future();
        if (!post([done, job = std::move(job)](DBusConnection* connection) mutable {
                done->set_value(job(connection));
            })) {
            return std::nullopt;
        }
        return result.get();
    }

private:
    using clock = std::chrono::steady_clock;

    void pump();
    void fire_due_timeouts();
    static DBusHandlerResult filter(DBusConnection* connection, DBusMessage* message, void* data) noexcept;
    static dbus_bool_t add_timeout(DBusTimeout* timeout, void* data);
    static void remove_timeout(DBusTimeout* timeout, void* data);
    static void toggle_timeout(DBusTimeout* timeout, void* data);

    private_connection_ptr connection_;
    std::string unique_name_;

    // Touched only by the pump thread once it runs.
    method_handler handler_;
    std::map<DBusTimeout*, clock::time_point> timeouts_;

    std::mutex jobs_mutex_;
    std::condition_variable jobs_changed_;
    std::deque<std::function<void(DBusConnection*)>> jobs_;
    bool stopping_ = false;

    std::mutex disconnect_mutex_;
    std::thread pump_;
};

} // namespace fake_vorra
