// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// Every call to the agent gets exactly one reply, counted on the bus by a
// monitor: a handler that answered and then left the call to libdbus would
// make it send a second one, which the caller's library drops unseen.
#include "harness/agent_fixture.h"
#include "harness/bus_monitor.h"

#include <string>
#include <vector>

namespace {

using namespace agent_test;

struct agent_call {
    const char* member;
    std::vector<value> args;
};

// Every member, with readable arguments and with arguments it cannot read,
// and calls that match nothing. Release comes last, as it ends the run.
const std::vector<agent_call>& agent_calls()
{
    static const std::vector<agent_call> calls{
        {"RequestPinCode", {value::object_path(device_path)}},
        {"RequestPinCode", {value::string(device_path)}},
        {"RequestPasskey", {value::object_path(device_path)}},
        {"RequestPasskey", {}},
        {"RequestConfirmation", {value::object_path(device_path), value::uint32(7)}},
        {"RequestConfirmation", {value::object_path(device_path)}},
        {"Authorize", {value::object_path(device_path), value::string("uuid")}},
        {"Authorize", {value::object_path(device_path)}},
        {"HeadsetConnRequest", {}},
        {"Cancel", {}},
        {"Frobnicate", {}},
        {"Release", {}},
    };
    return calls;
}

class one_reply : public agent_fixture, public ::testing::WithParamInterface<const char*> {
protected:
    bus_monitor monitor{bus.address()};
};

TEST_P(one_reply, for_every_call_from_the_daemon_or_a_stranger)
{
    std::vector<std::string> args{passkey};
    if (*GetParam() != '\0')
        args.insert(args.begin(), GetParam());
    start_running(args);
    fake_vorra::bus_client stranger(bus.address());
    for (const agent_call& c : agent_calls()) {
        SCOPED_TRACE(c.member);
        const auto refused = stranger.call(agent_name, agent_path, std::string(agent_interface), c.member, c.args);
        EXPECT_EQ(refused.sender, agent_name);
    }
    for (const agent_call& c : agent_calls()) {
        SCOPED_TRACE(c.member);
        const auto answer = call_agent(c.member, c.args);
        EXPECT_EQ(answer.sender, agent_name);
    }
    EXPECT_EQ(exit_status(), 0);
    ASSERT_TRUE(monitor.wait_gone(agent_name, wait_limit));

    const auto messages = monitor.messages();
    const auto calls = calls_to(messages, agent_name);
    // Those above and the probes that waited for the loop.
    EXPECT_GT(calls.size(), 2 * agent_calls().size());
    for (const seen_message& call : calls) {
        SCOPED_TRACE(call.member + " from " + call.sender);
        const auto replies = replies_to(messages, call);
        EXPECT_EQ(replies.size(), 1U);
        for (const seen_message& reply : replies)
            EXPECT_EQ(reply.sender, agent_name);
    }
}

INSTANTIATE_TEST_SUITE_P(modes, one_reply, ::testing::Values("", "--reject"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(*info.param ? "reject_mode" : "normal_mode");
                         });

} // namespace
