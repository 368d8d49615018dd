// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "agent_object.h"

#include "agent_settings.h"
#include "daemon_client.h"
#include "dbus_handles.h"
#include "journal_priority.h"

#include <poll.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace {

// Answers the method calls that arrive on the agent's object path. libdbus enters through
// agent_table into agent_message, which finds the member in agent_requests, checks the sender and
// runs the handler; the handler builds a reply and hands it to send_reply. Handlers run one at a
// time inside the dispatch loop, so an answer delay holds up every later message. They take their
// behaviour from the shared settings, and release_message reports back to the loop through
// __io_terminated.
constexpr char agent_interface[] = "org.vorra.Agent";

using agent_handler = DBusHandlerResult (*)(DBusConnection*, DBusMessage*, void*) noexcept;

DBusHandlerResult reply_not_created() noexcept
{
    report(priority::warning, "Can't create reply message\n");
    return DBUS_HANDLER_RESULT_NEED_MEMORY;
}

DBusHandlerResult send_reply(DBusConnection* connection, message_ptr reply) noexcept
{
    // libdbus takes a reference of its own, so the reply may go out of scope on return.
    dbus_connection_send(connection, reply.get(), nullptr);
    // Blocks until the queue is written: the answer to a Release is out before the loop sees
    // __io_terminated and stops.
    dbus_connection_flush(connection);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// The refusal in reject mode, otherwise an empty method return.
message_ptr new_answer(DBusMessage* call, bool refuse) noexcept
{
    // Either form is addressed to the caller and tied to its serial; both are null when memory
    // runs out, which callers must test.
    return message_ptr{refuse ? dbus_message_new_error(call, rejected_error, "")
                              : dbus_message_new_method_return(call)};
}

// Like sleep, cut short by SIGTERM or SIGINT; but one that arrives just
// before the wait begins (a wide window under an emulator) cuts it short
// too: the signals stay blocked from the flag test until ppoll unblocks
// them atomically.
void sleep_unless_canceled(int seconds) noexcept
{
    const sigset_t termination = termination_signal_set();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &termination, &previous);
    if (!__io_canceled) {
        const timespec delay{static_cast<std::time_t>(seconds), 0};
        // With no descriptors this is a plain timed wait, ended early by a handled signal; the
        // mask from before the block is in force while it lasts.
        ppoll(nullptr, 0, &delay, &previous);
    }
    // Needed on both paths, or the termination signals would stay blocked and the dispatch loop
    // could no longer be stopped by them.
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// A negative delay means no wait, never a huge unsigned one. Nor is there
// one after a termination signal, whose line a stuck reader would hold.
void wait_answer_delay() noexcept
{
    if (passkey_delay <= 0 || __io_canceled)
        return;
    std::printf("Waiting for %d seconds\n", passkey_delay);
    sleep_unless_canceled(passkey_delay);
}

bool is_c_space(char character) noexcept
{
    // Tab to carriage return are five adjacent ASCII codes, 9 to 13; the test does not depend on
    // the locale.
    return character == ' ' || (character >= '\t' && character <= '\r');
}

// strtoul in base 10 with a 32-bit result, whatever the width of long here.
std::uint32_t passkey_number(const char* text) noexcept
{
    while (is_c_space(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    constexpr std::uint64_t decimal_base = 10;
    std::uint64_t number = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        number = number * decimal_base + static_cast<std::uint64_t>(*text - '0');
        // Tested after each digit, so the value before the next one fits 32 bits and the 64-bit
        // product cannot overflow. "4294967296" gives 4294967295, whatever the sign.
        if (number > UINT32_MAX)
            return UINT32_MAX;
    }
    const auto result = static_cast<std::uint32_t>(number);
    // A minus wraps modulo 2^32, so "-1" gives 4294967295. Parsing ends at the first non-digit:
    // "12ab" gives 12, and a text without digits gives 0.
    return negative ? 0U - result : result;
}

using append_answer = void (*)(DBusMessage* reply) noexcept;

void append_pincode(DBusMessage* reply) noexcept
{
    // Sent as text, so leading zeros survive: "0042" stays "0042" here but becomes 42 in
    // append_passkey. libdbus copies the string; passkey_value keeps its own.
    const char* pincode = passkey_value.get();
    dbus_message_append_args(reply, DBUS_TYPE_STRING, &pincode, DBUS_TYPE_INVALID);
}

// Converted after the delay, anew for every request.
void append_passkey(DBusMessage* reply) noexcept
{
    const dbus_uint32_t passkey = passkey_number(passkey_value.get());
    dbus_message_append_args(reply, DBUS_TYPE_UINT32, &passkey, DBUS_TYPE_INVALID);
}

// RequestPinCode and RequestPasskey differ only in their texts and in the
// answer they append.
DBusHandlerResult answer_from_passkey(DBusConnection* connection, DBusMessage* message, const char* invalid_arguments,
                                      const char* request_kind, append_answer append) noexcept
{
    if (!passkey_value)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    const char* device = nullptr;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_INVALID)) {
        report(priority::warning, invalid_arguments);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    message_ptr reply = new_answer(message, do_reject != 0);
    if (!reply)
        return reply_not_created();
    if (!do_reject) {
        std::printf("%s request for device %s\n", request_kind, device);
        wait_answer_delay();
        append(reply.get());
    }
    return send_reply(connection, std::move(reply));
}

DBusHandlerResult request_pincode_message(DBusConnection* connection, DBusMessage* message,
                                          void* /*user_data*/) noexcept
{
    return answer_from_passkey(connection, message, "Invalid arguments for RequestPinCode method", "Pincode",
                               append_pincode);
}

DBusHandlerResult request_passkey_message(DBusConnection* connection, DBusMessage* message,
                                          void* /*user_data*/) noexcept
{
    return answer_from_passkey(connection, message, "Invalid arguments for RequestPasskey method", "Passkey",
                               append_passkey);
}

DBusHandlerResult request_confirmation_message(DBusConnection* connection, DBusMessage* message,
                                               void* /*user_data*/) noexcept
{
    const char* device = nullptr;
    dbus_uint32_t shown_passkey = 0;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_UINT32, &shown_passkey,
                               DBUS_TYPE_INVALID)) {
        report(priority::warning, "Invalid arguments for RequestConfirmation method");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    message_ptr reply = new_answer(message, do_reject != 0);
    if (!reply)
        return reply_not_created();
    if (!do_reject) {
        std::printf("Confirmation request of %u for device %s\n", static_cast<unsigned>(shown_passkey), device);
        wait_answer_delay();
    }
    return send_reply(connection, std::move(reply));
}

DBusHandlerResult authorize_message(DBusConnection* connection, DBusMessage* message, void* /*user_data*/) noexcept
{
    const char* device = nullptr;
    const char* uuid = nullptr;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_STRING, &uuid,
                               DBUS_TYPE_INVALID)) {
        report(priority::warning, "Invalid arguments for Authorize method");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    message_ptr reply = new_answer(message, do_reject != 0);
    if (!reply)
        return reply_not_created();
    if (!do_reject)
        std::printf("Authorizing request for %s\n", device);
    return send_reply(connection, std::move(reply));
}

DBusHandlerResult headset_req(DBusConnection* connection, DBusMessage* message, void* /*user_data*/) noexcept
{
    message_ptr reply{dbus_message_new_method_return(message)};
    if (!reply)
        return reply_not_created();
    // libdbus reads the value through a pointer to its 32-bit boolean, so a C++ bool would not do
    // here.
    const dbus_bool_t accepted = TRUE;
    dbus_message_append_args(reply.get(), DBUS_TYPE_BOOLEAN, &accepted, DBUS_TYPE_INVALID);
    std::puts("Authorizing request for headset");
    return send_reply(connection, std::move(reply));
}

// Just logs and acknowledges: handlers do not overlap, so no answer delay is still running when
// this is dispatched.
DBusHandlerResult cancel_message(DBusConnection* connection, DBusMessage* message, void* /*user_data*/) noexcept
{
    std::puts("Request canceled");
    message_ptr reply{dbus_message_new_method_return(message)};
    if (!reply)
        return reply_not_created();
    return send_reply(connection, std::move(reply));
}

DBusHandlerResult release_message(DBusConnection* connection, DBusMessage* message, void* /*user_data*/) noexcept
{
    if (!__io_canceled)
        report(priority::notice, "Agent has been released\n");
    if (exit_on_release)
        __io_terminated = 1;
    message_ptr reply{dbus_message_new_method_return(message)};
    if (!reply)
        return reply_not_created();
    return send_reply(connection, std::move(reply));
}

// Any local client can reach the agent's path; only the daemon may learn the
// PIN or end the run.
DBusHandlerResult refuse_stranger(DBusConnection* connection, DBusMessage* message) noexcept
{
    // An error reply lets the caller fail at once instead of waiting for its time-out.
    message_ptr reply{
        dbus_message_new_error(message, DBUS_ERROR_ACCESS_DENIED, "Only the Bluetooth daemon may call this agent")};
    if (!reply)
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    return send_reply(connection, std::move(reply));
}

// One row of the dispatch table. A new request needs only its handler and a row; the sender check
// then covers it too.
struct agent_request {
    const char* member;
    agent_handler handler;
};

// Tested in this order.
constexpr agent_request agent_requests[] = {
    {"RequestPinCode", request_pincode_message},
    {"RequestPasskey", request_passkey_message},
    {"RequestConfirmation", request_confirmation_message},
    {"Authorize", authorize_message},
    {"Cancel", cancel_message},
    {"Release", release_message},
    {"HeadsetConnRequest", headset_req},
};

DBusHandlerResult agent_message(DBusConnection* connection, DBusMessage* message, void* user_data) noexcept
{
    for (const agent_request& request : agent_requests) {
        if (!dbus_message_is_method_call(message, agent_interface, request.member))
            continue;
        // Checked before the handler runs, so a stranger's call prints no request line, waits for
        // nothing and changes no flag.
        if (!is_daemon_sender(dbus_message_get_sender(message)))
            return refuse_stranger(connection, message);
        return request.handler(connection, message, user_data);
    }
    // Other interfaces and members end here, whoever sent them, and libdbus answers such method
    // calls with its unknown-method error.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

} // namespace

// No unregister function is needed: run_agent registers the path with null user data, so there is
// nothing to release.
const DBusObjectPathVTable agent_table = {
    .unregister_function = nullptr,
    .message_function = agent_message,
    .dbus_internal_pad1 = nullptr,
    .dbus_internal_pad2 = nullptr,
    .dbus_internal_pad3 = nullptr,
    .dbus_internal_pad4 = nullptr,
};
