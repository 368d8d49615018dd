// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The benchmark's Bluetooth daemon: one single-threaded libdbus connection
// on a private bus that owns "org.vorra", serves the adapter lookup and the
// registration, and calls the agent under test.
#pragma once

#include "dbus_handles.h"
#include "fake_vorra/names.h"
#include "fake_vorra/private_connection.h"

#include <dbus/dbus.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace bench {

using clock = std::chrono::steady_clock;

enum class request { pincode, passkey, confirmation };
inline constexpr request all_requests[] = {request::pincode, request::passkey, request::confirmation};
const char* member_name(request r) noexcept;

// Whom the daemon calls: learnt from the RegisterAgent call.
struct registration {
    std::string unique_name;
    std::string agent_path;
    clock::time_point received;
};

class load_generator {
public:
    // Connects, owns "org.vorra"; throws std::runtime_error.
    load_generator(const std::string& bus_address, std::string passkey);
    load_generator(const load_generator&) = delete;
    load_generator& operator=(const load_generator&) = delete;

    // Serves lookups until a RegisterAgent arrives and returns it; throws at
    // the deadline.
    registration wait_for_registration(clock::time_point deadline);

    // One call and its checked reply; returns the round trip.
    clock::duration call(const registration& agent, request r);

    // `count` calls, cycling through the three requests, with `window` of
    // them in flight at every moment; every reply is checked.
    void call_in_flight(const registration& agent, std::size_t count, std::size_t window);

private:
    message_ptr new_call(const registration& agent, request r) const;
    void send(message_ptr call, request r);
    // Waits for the next incoming message and handles it.
    void handle_next(clock::time_point deadline);
    void serve(DBusMessage* call);
    void take_reply(DBusMessage* reply);
    void check_reply(DBusMessage* reply, request r) const;

    fake_vorra::private_connection_ptr connection_;
    std::string passkey_;
    std::uint32_t passkey_number_;
    std::map<dbus_uint32_t, request> outstanding_;
    clock::time_point last_reply_;
    std::unique_ptr<registration> registered_;
};

} // namespace bench
