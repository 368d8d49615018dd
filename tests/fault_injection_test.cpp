// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The paths that only a failed allocation reaches, with a preloaded library
// that makes one libdbus call of the agent fail: what the agent writes, what
// reaches the bus, and how the run ends. A call left to libdbus for want of
// memory is dispatched again and must be answered exactly once then.
#include "harness/agent_fixture.h"
#include "harness/bus_monitor.h"
#include "harness/case_name.h"

#include <csignal>
#include <fstream>

namespace {

using namespace agent_test;

constexpr char device[] = "00:11:22:33:44:55";
constexpr char no_reply_created[] = "Can't create reply message\n";
constexpr char no_method_call[] = "Can't allocate new method call\n";

struct injection_case {
    const char* name;
    // FAIL_DBUS_CALL: the libdbus function and which of the agent's calls of
    // it fails.
    const char* failing_call;
    std::vector<std::string> args{passkey};
    // The call that tells the daemon of the agent; none when the start fails
    // before it.
    const char* announced_by = "RegisterAgent";
    // The call made to the agent once it runs, none for none.
    const char* request = nullptr;
    std::vector<value> request_args{};
    bool from_stranger = false;
    // The error that answers the request; none for a method return.
    const char* answer_error = nullptr;
    std::string out{};
    std::string err{};
    // How many replies the agent sends to the request: 1, or 0 when the run
    // ends before the call is dispatched again.
    std::size_t replies = 1;
    // The exit status; a run still going on after the request gets SIGTERM.
    int status = 0;
    std::size_t unregistrations = 1;
};

void PrintTo(const injection_case& c, std::ostream* out)
{
    *out << c.name;
}

std::string device_line(const char* start)
{
    return std::string(start) + device_path + "\n";
}

const std::vector<injection_case>& injection_cases()
{
    const std::vector<value> device_args{value::object_path(device_path)};
    const std::vector<value> authorize_args{value::object_path(device_path), value::string("uuid")};
    static const std::vector<injection_case> cases{
        // The agent's own method calls: the adapter lookup, the registration
        // or pairing request, the unregistration.
        {.name = "adapter_lookup",
         .failing_call = "dbus_message_new_method_call:1",
         .err = std::string(no_method_call) + "Waiting for adapter...\n"},
        {.name = "registration",
         .failing_call = "dbus_message_new_method_call:2",
         .announced_by = nullptr,
         .err = no_method_call,
         .status = 1,
         .unregistrations = 0},
        {.name = "pairing_request",
         .failing_call = "dbus_message_new_method_call:2",
         .args = {passkey, device},
         .announced_by = nullptr,
         .err = std::string(no_method_call) + "error create paired device\n",
         .status = 1,
         .unregistrations = 0},
        {.name = "unregistration",
         .failing_call = "dbus_message_new_method_call:3",
         .err = no_method_call,
         .unregistrations = 0},
        {.name = "pairing_request_queued",
         .failing_call = "dbus_connection_send_with_reply:1",
         .args = {passkey, device},
         .announced_by = nullptr,
         .err = "Not enough memory for message send\nerror create paired device\n",
         .status = 1,
         .unregistrations = 0},
        {.name = "object_path",
         .failing_call = "dbus_connection_register_object_path:1",
         .announced_by = nullptr,
         .err = "Can't register object path for agent\n",
         .status = 1,
         .unregistrations = 0},
        {.name = "presence_filter",
         .failing_call = "dbus_connection_add_filter:1",
         .request = "RequestPinCode",
         .request_args = device_args,
         .out = device_line("Pincode request for device "),
         .err = "Can't add signal filter"},
        // The replies: each handler's first one cannot be created.
        {.name = "pincode_reply",
         .failing_call = "dbus_message_new_method_return:1",
         .request = "RequestPinCode",
         .request_args = device_args,
         .out = device_line("Pincode request for device "),
         .err = no_reply_created},
        {.name = "passkey_reply",
         .failing_call = "dbus_message_new_method_return:1",
         .request = "RequestPasskey",
         .request_args = device_args,
         .out = device_line("Passkey request for device "),
         .err = no_reply_created},
        {.name = "confirmation_reply",
         .failing_call = "dbus_message_new_method_return:1",
         .request = "RequestConfirmation",
         .request_args = {value::object_path(device_path), value::uint32(42)},
         .out = device_line("Confirmation request of 42 for device "),
         .err = no_reply_created},
        {.name = "authorize_reply",
         .failing_call = "dbus_message_new_method_return:1",
         .request = "Authorize",
         .request_args = authorize_args,
         .out = device_line("Authorizing request for "),
         .err = no_reply_created},
        {.name = "headset_reply",
         .failing_call = "dbus_message_new_method_return:1",
         .request = "HeadsetConnRequest",
         .out = "Authorizing request for headset\n",
         .err = no_reply_created},
        // Cancel and Release act before they create the reply, so they act
        // again when the call comes back.
        {.name = "cancel_reply",
         .failing_call = "dbus_message_new_method_return:1",
         .request = "Cancel",
         .out = "Request canceled\nRequest canceled\n",
         .err = no_reply_created},
        {.name = "release_reply_in_pairing_mode",
         .failing_call = "dbus_message_new_method_return:1",
         .args = {passkey, device},
         .announced_by = "CreatePairedDevice",
         .request = "Release",
         .err = std::string("Agent has been released\n") + no_reply_created + "Agent has been released\n",
         .unregistrations = 0},
        // The run ends before the call could come back: the bus answers for
        // the agent that has gone.
        {.name = "release_reply_in_registration_mode",
         .failing_call = "dbus_message_new_method_return:1",
         .request = "Release",
         .answer_error = DBUS_ERROR_NO_REPLY,
         .err = std::string("Agent has been released\n") + no_reply_created,
         .replies = 0,
         .unregistrations = 0},
        // The refusals: reject mode's and the one for strangers, which
        // writes nothing.
        {.name = "pincode_refusal",
         .failing_call = "dbus_message_new_error:1",
         .args = {"-r", passkey},
         .request = "RequestPinCode",
         .request_args = device_args,
         .answer_error = fake_vorra::rejected_error,
         .err = no_reply_created},
        {.name = "authorize_refusal",
         .failing_call = "dbus_message_new_error:1",
         .args = {"-r", passkey},
         .request = "Authorize",
         .request_args = authorize_args,
         .answer_error = fake_vorra::rejected_error,
         .err = no_reply_created},
        {.name = "stranger_refusal",
         .failing_call = "dbus_message_new_error:1",
         .request = "RequestPinCode",
         .request_args = device_args,
         .from_stranger = true,
         .answer_error = DBUS_ERROR_ACCESS_DENIED},
    };
    return cases;
}

// The ELF class and machine of a file, as e_ident[EI_CLASS] and e_machine.
std::pair<int, int> elf_kind(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    unsigned char header[20] = {};
    file.read(reinterpret_cast<char*>(header), sizeof header);
    // e_machine is in the file's byte order; both files here share one.
    return {header[4], header[18] | (header[19] << 8)};
}

class injected_failure : public agent_fixture, public ::testing::WithParamInterface<injection_case> {
protected:
    bus_monitor monitor{bus.address()};

    void start_with_failure(const injection_case& c)
    {
        start(harness::agent_command(c.args, bus.address(),
                                     {{"LD_PRELOAD", FAULT_INJECTION_LIBRARY}, {"FAIL_DBUS_CALL", c.failing_call}}));
    }

    // The agent's replies on the bus to the one call of `member` it got.
    std::vector<seen_message> agent_replies(const std::string& member)
    {
        const auto messages = monitor.messages();
        std::vector<seen_message> replies;
        std::size_t calls = 0;
        for (const seen_message& call : calls_to(messages, agent_name)) {
            if (call.member != member)
                continue;
            ++calls;
            for (const seen_message& reply : replies_to(messages, call)) {
                if (reply.sender == agent_name)
                    replies.push_back(reply);
            }
        }
        EXPECT_EQ(calls, 1U) << member;
        return replies;
    }
};

TEST_P(injected_failure, is_reported_and_handled)
{
    const injection_case& c = GetParam();
    if (elf_kind(harness::agent_binary()) != elf_kind(FAULT_INJECTION_LIBRARY))
        GTEST_SKIP() << "the fault-injection library is built for the machine that runs the tests; "
                     << harness::agent_binary() << " is built for another, so it cannot preload it";
    start_with_failure(c);
    if (!c.announced_by) {
        EXPECT_EQ(exit_status(), c.status);
        EXPECT_TRUE(daemon->calls("RegisterAgent").empty());
        EXPECT_TRUE(daemon->calls("CreatePairedDevice").empty());
    } else {
        wait_announced(c.announced_by);
        if (c.request) {
            fake_vorra::bus_client stranger(bus.address());
            fake_vorra::bus_client& caller = c.from_stranger ? stranger : *daemon;
            const auto reply =
                caller.call(agent_name, agent_path, std::string(agent_interface), c.request, c.request_args);
            EXPECT_EQ(reply.sender, c.replies == 1 ? agent_name : DBUS_SERVICE_DBUS) << reply.error_name;
            EXPECT_EQ(reply.error_name, c.answer_error ? c.answer_error : "");
        }
        if (c.replies == 1 || !c.request)
            agent->send_signal(SIGTERM);
        EXPECT_EQ(exit_status(), c.status);
        ASSERT_TRUE(monitor.wait_gone(agent_name, wait_limit));
        if (c.request) {
            EXPECT_EQ(agent_replies(c.request).size(), c.replies);
        }
    }
    EXPECT_EQ(daemon->calls("UnregisterAgent").size(), c.unregistrations);
    EXPECT_EQ(agent->out(), c.out);
    EXPECT_EQ(agent->err(), c.err);
}

INSTANTIATE_TEST_SUITE_P(table, injected_failure, ::testing::ValuesIn(injection_cases()), harness::case_name{});

} // namespace
