// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// A monitor on the bus (org.freedesktop.DBus.Monitoring.BecomeMonitor): it
// sees every message that the bus routes, so a test can count on the bus
// itself the replies that a call got, not only the one its caller's library
// passes on.
#pragma once

#include "fake_vorra/private_connection.h"

#include <dbus/dbus.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agent_test {

struct seen_message {
    int type = DBUS_MESSAGE_TYPE_INVALID;
    std::uint32_t serial = 0;
    std::uint32_t reply_serial = 0;
    bool no_reply = false;
    std::string sender, destination, path, interface, member, error_name;
    // The first three string arguments, for NameOwnerChanged.
    std::vector<std::string> strings;
};

class bus_monitor {
public:
    // Throws std::runtime_error when the bus refuses the monitor.
    explicit bus_monitor(const std::string& bus_address);
    ~bus_monitor();
    bus_monitor(const bus_monitor&) = delete;
    bus_monitor& operator=(const bus_monitor&) = delete;

    // Every message seen so far, in the order the bus routed them.
    std::vector<seen_message> messages() const;

    // True once a message for which `match` holds has been seen.
    bool wait_for(const std::function<bool(const seen_message&)>& match, std::chrono::milliseconds timeout) const;

    // True once the bus has announced that `unique_name` left: everything
    // that peer sent has been routed, and so seen, before that.
    bool wait_gone(const std::string& unique_name, std::chrono::milliseconds timeout) const;

private:
    void watch();

    fake_vorra::private_connection_ptr connection_;
    mutable std::mutex mutex_;
    mutable std::condition_variable seen_;
    std::vector<seen_message> messages_;
    bool stopping_ = false;
    std::thread watcher_;
};

// The method returns and errors that answer `call`.
std::vector<seen_message> replies_to(const std::vector<seen_message>& messages, const seen_message& call);

// The method calls to `callee` that wait for a reply.
std::vector<seen_message> calls_to(const std::vector<seen_message>& messages, const std::string& callee);

} // namespace agent_test
