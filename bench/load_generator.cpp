// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "load_generator.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace bench {

namespace {

using namespace std::chrono_literals;

// Plays the daemon's side on a single bus connection: it answers the programs' lookup and
// registration, sends them requests and checks the replies. No libdbus dispatch is involved;
// handle_next takes one message off the queue and passes it to serve or take_reply. The public
// waits loop over it until the state they watch changes: registered_, set by serve, or
// outstanding_, filled by send and emptied by take_reply. A timeout, a lost bus or a wrong reply
// ends the wait with an exception.
constexpr auto reply_limit = 10s;
using fake_vorra::adapter_interface;
using fake_vorra::agent_interface;
using fake_vorra::daemon_name;
using fake_vorra::default_adapter_path;
using fake_vorra::device_path;
using fake_vorra::manager_interface;
constexpr dbus_uint32_t shown_passkey = 654321;

std::string error_text(DBusMessage* message)
{
    const char* name = dbus_message_get_error_name(message);
    return name ? name : "a message of another type";
}

// Builds the exception and leaves the throw to the caller. A passkey request answered with a
// string reads: RequestPasskey was answered with 's', not the passkey number.
std::runtime_error wrong_reply(request r, const std::string& what)
{
    return std::runtime_error(std::string(member_name(r)) + " was answered with " + what);
}

} // namespace

const char* member_name(request r) noexcept
{
    switch (r) {
    case request::pincode:
        return "RequestPinCode";
    case request::passkey:
        return "RequestPasskey";
    case request::confirmation:
        return "RequestConfirmation";
    }
    return "";
}

// The number is parsed from the member, because the parameter has already been moved from at that
// point.
load_generator::load_generator(const std::string& bus_address, std::string passkey)
    : passkey_(std::move(passkey)),
      passkey_number_(static_cast<std::uint32_t>(std::strtoul(passkey_.c_str(), nullptr, 10)))
{
    scoped_error error;
    // A private connection is not registered with the bus by itself, so the three steps run in
    // this order and stop at the first failure. With DO_NOT_QUEUE a name owned by someone else
    // gives another result code without setting the error, hence the fallback text.
    connection_.reset(dbus_connection_open_private(bus_address.c_str(), error.get()));
    if (!connection_ || !dbus_bus_register(connection_.get(), error.get()) ||
        dbus_bus_request_name(connection_.get(), daemon_name, DBUS_NAME_FLAG_DO_NOT_QUEUE, error.get()) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        const std::string detail = error.is_set() ? error.message() : "the name is taken";
        throw std::runtime_error("cannot play " + std::string(daemon_name) + " on " + bus_address + ": " + detail);
    }
    // A lost bus is to show up as the exception in handle_next, not as a sudden exit of the
    // process.
    dbus_connection_set_exit_on_disconnect(connection_.get(), FALSE);
}

// An earlier registration is dropped first, or a newly started program would be taken for its
// predecessor. The deadline covers the whole wait, however many messages, such as the adapter
// lookup, come before the registration.
registration load_generator::wait_for_registration(clock::time_point deadline)
{
    registered_.reset();
    while (!registered_)
        handle_next(deadline);
    return *registered_;
}

clock::duration load_generator::call(const registration& agent, request r)
{
    // The message is built before the clock starts, and take_reply stamps the arrival before it
    // checks anything, so neither job counts in the round trip. With no other call outstanding,
    // last_reply_ belongs to this one.
    message_ptr message = new_call(agent, r);
    const auto sent = clock::now();
    send(std::move(message), r);
    while (!outstanding_.empty())
        handle_next(clock::now() + reply_limit);
    return last_reply_ - sent;
}

void load_generator::call_in_flight(const registration& agent, std::size_t count, std::size_t window)
{
    std::size_t sent = 0;
    while (sent < count || !outstanding_.empty()) {
        // Fills the window, then tops it up after each message handled. With 266 calls and a
        // window of 64, the first pass sends 64, each reply lets one more out, and the last 64
        // drain. The window must be at least 1; a count of 0 returns at once.
        while (sent < count && outstanding_.size() < window) {
            const request r = all_requests[sent % std::size(all_requests)];
            send(new_call(agent, r), r);
            ++sent;
        }
        handle_next(clock::now() + reply_limit);
    }
}

message_ptr load_generator::new_call(const registration& agent, request r) const
{
    message_ptr message{dbus_message_new_method_call(agent.unique_name.c_str(), agent.agent_path.c_str(),
                                                     agent_interface, member_name(r))};
    if (!message)
        throw std::bad_alloc();
    const char* device = device_path;
    const bool appended =
        r == request::confirmation
            ? dbus_message_append_args(message.get(), DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_UINT32, &shown_passkey,
                                       DBUS_TYPE_INVALID)
            : dbus_message_append_args(message.get(), DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_INVALID);
    if (!appended)
        throw std::bad_alloc();
    return message;
}

void load_generator::send(message_ptr call, request r)
{
    dbus_uint32_t serial = 0;
    if (!dbus_connection_send(connection_.get(), call.get(), &serial))
        throw std::bad_alloc();
    // The serial is known only after the send. A reply cannot overtake this entry, because
    // messages are popped only in handle_next.
    outstanding_.emplace(serial, r);
    dbus_connection_flush(connection_.get());
}

void load_generator::handle_next(clock::time_point deadline)
{
    for (;;) {
        // The queue is tried before the socket is read, since one read can bring in several
        // messages. It returns after a single message of whatever type, so that the caller can
        // test its condition again.
        if (message_ptr message{dbus_connection_pop_message(connection_.get())}) {
            switch (dbus_message_get_type(message.get())) {
            case DBUS_MESSAGE_TYPE_METHOD_CALL:
                serve(message.get());
                break;
            case DBUS_MESSAGE_TYPE_METHOD_RETURN:
            case DBUS_MESSAGE_TYPE_ERROR:
                take_reply(message.get());
                break;
            default:
                break;
            }
            return;
        }
        // Rounded up, so 0.4 ms left still waits 1 ms; rounding down would give 0 and end the wait
        // too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left <= 0ms)
            throw std::runtime_error("the program under test did not answer in time");
        if (!dbus_connection_read_write(connection_.get(), static_cast<int>(left.count())))
            throw std::runtime_error("the benchmark lost its bus");
    }
}

void load_generator::serve(DBusMessage* call)
{
    // Taken before any other work, as the end of the start-up time is this stamp.
    const auto received = clock::now();
    message_ptr reply;
    if (dbus_message_is_method_call(call, manager_interface, "DefaultAdapter")) {
        reply.reset(dbus_message_new_method_return(call));
        const char* path = default_adapter_path;
        if (reply)
            dbus_message_append_args(reply.get(), DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
    } else if (dbus_message_is_method_call(call, adapter_interface, "RegisterAgent")) {
        const char* agent_path = nullptr;
        const char* capability = nullptr;
        if (dbus_message_get_args(call, nullptr, DBUS_TYPE_OBJECT_PATH, &agent_path, DBUS_TYPE_STRING, &capability,
                                  DBUS_TYPE_INVALID)) {
            registered_ =
                std::make_unique<registration>(registration{dbus_message_get_sender(call), agent_path, received});
            reply.reset(dbus_message_new_method_return(call));
        } else {
            reply.reset(dbus_message_new_error(call, DBUS_ERROR_INVALID_ARGS, "RegisterAgent takes 'os'"));
        }
    } else if (dbus_message_is_method_call(call, adapter_interface, "UnregisterAgent")) {
        reply.reset(dbus_message_new_method_return(call));
    } else {
        // Unknown calls get an error, so the caller is not left waiting for its timeout.
        reply.reset(dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, "The benchmark serves no such method"));
    }
    if (!reply)
        throw std::bad_alloc();
    dbus_connection_send(connection_.get(), reply.get(), nullptr);
    dbus_connection_flush(connection_.get());
}

void load_generator::take_reply(DBusMessage* reply)
{
    last_reply_ = clock::now();
    const auto found = outstanding_.find(dbus_message_get_reply_serial(reply));
    // The bus reports an answer to a lookup or registration that it could no
    // longer deliver, when the program has been stopped right after it.
    const char* sender = dbus_message_get_sender(reply);
    if (found == outstanding_.end() && sender && std::strcmp(sender, DBUS_SERVICE_DBUS) == 0)
        return;
    if (found == outstanding_.end())
        throw std::runtime_error("a reply to no call of the benchmark arrived: " + error_text(reply));
    // Copied out first, because the erase invalidates the iterator.
    const request r = found->second;
    outstanding_.erase(found);
    check_reply(reply, r);
}

void load_generator::check_reply(DBusMessage* reply, request r) const
{
    if (dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN)
        throw wrong_reply(r, error_text(reply));
    const std::string signature = dbus_message_get_signature(reply);
    switch (r) {
    case request::pincode: {
        const char* pincode = nullptr;
        // The signature is tested first, so the argument is read only when its type is right, and
        // compared only when it was read. The text must match exactly, leading zeros included.
        if (signature != "s" || !dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &pincode, DBUS_TYPE_INVALID) ||
            passkey_ != pincode)
            throw wrong_reply(r, "'" + signature + "', not the passkey text");
        break;
    }
    case request::passkey: {
        dbus_uint32_t passkey = 0;
        if (signature != "u" || !dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &passkey, DBUS_TYPE_INVALID) ||
            passkey != passkey_number_)
            throw wrong_reply(r, "'" + signature + "', not the passkey number");
        break;
    }
    case request::confirmation:
        if (!signature.empty())
            throw wrong_reply(r, "'" + signature + "', not an empty return");
        break;
    }
}

} // namespace bench
