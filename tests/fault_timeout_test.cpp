// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// A daemon that never answers a blocking call: the library's default reply
// timeout (25 s) ends the wait, and the agent reports it as any failed call.
#include "harness/agent_fixture.h"

namespace {

using namespace agent_test;
using fake_vorra::response;

constexpr auto library_timeout = std::chrono::seconds(25);
// The timeout, then room for an emulator or valgrind.
constexpr auto timeout_limit = std::chrono::seconds(120);

class no_answer : public agent_fixture {
protected:
    // The text that this same library gives a call that timed out.
    std::string library_timeout_text()
    {
        fake_vorra::fake_daemon silent(bus.address(), false);
        silent.set_response("UnregisterAgent", response::no_reply());
        fake_vorra::bus_client caller(bus.address());
        const auto r = caller.call(silent.unique_name(), fake_vorra::default_adapter_path,
                                   std::string(fake_vorra::adapter_interface), "UnregisterAgent",
                                   {value::object_path("/probe")}, 100);
        EXPECT_EQ(r.error_name, DBUS_ERROR_NO_REPLY);
        return r.error_text;
    }
};

TEST_F(no_answer, register_agent_fails_after_the_timeout_with_status_one)
{
    const std::string detail = library_timeout_text();
    daemon->set_response("RegisterAgent", response::no_reply());
    const auto started = std::chrono::steady_clock::now();
    start({passkey});
    EXPECT_EQ(exit_status(timeout_limit), 1);
    EXPECT_GE(seconds_between(started, std::chrono::steady_clock::now()), 24.5);
    EXPECT_EQ(agent->err(), "Can't register agent\n" + detail + "\n");
    EXPECT_EQ(agent->out(), "");
    EXPECT_EQ(daemon->calls("RegisterAgent").size(), 1U);
    EXPECT_TRUE(daemon->calls("UnregisterAgent").empty());
}

TEST_F(no_answer, default_adapter_is_asked_again_after_the_timeout)
{
    const std::string detail = library_timeout_text();
    daemon->set_response("DefaultAdapter", response::no_reply());
    start({passkey});
    const auto first = required_call("DefaultAdapter");
    // The next attempt is answered.
    daemon->set_response("DefaultAdapter", response::ok(value::object_path(fake_vorra::default_adapter_path)));
    const auto second = required_call("DefaultAdapter", timeout_limit, 1);
    EXPECT_GE(seconds_between(first.received, second.received),
              std::chrono::duration<double>(library_timeout).count() + 0.9);
    wait_announced("RegisterAgent");
    EXPECT_EQ(agent->err(), "Can't get default adapter\n" + detail + "\nWaiting for adapter...\n");
    EXPECT_EQ(agent->out(), "");
}

} // namespace
