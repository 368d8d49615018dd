// The benchmark's Bluetooth daemon: a private dbus-daemon, and one
// single-threaded libdbus connection on it that owns "org.vorra", serves the
// adapter lookup and the registration, and calls the agent under test.
#pragma once

#include "process.h"

#include <dbus/dbus.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace bench {

using clock = std::chrono::steady_clock;

struct message_unref {
    void operator()(DBusMessage* message) const noexcept { dbus_message_unref(message); }
};
using message_ptr = std::unique_ptr<DBusMessage, message_unref>;

// A dbus-daemon on a socket of its own, killed and reaped on destruction.
class private_bus {
public:
    // The daemon's diagnostics go to log_file. Throws std::runtime_error if
    // it does not report its address.
    private_bus(const std::string& config_file, const std::string& log_file);
    ~private_bus();
    private_bus(const private_bus&) = delete;
    private_bus& operator=(const private_bus&) = delete;

    const std::string& address() const noexcept { return address_; }

private:
    std::unique_ptr<child_process> daemon_;
    std::string address_;
};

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
    ~load_generator();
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

    DBusConnection* connection_ = nullptr;
    std::string passkey_;
    std::uint32_t passkey_number_;
    std::map<dbus_uint32_t, request> outstanding_;
    clock::time_point last_reply_;
    std::unique_ptr<registration> registered_;
};

} // namespace bench
