// The agent started by a hostile launcher or into a hostile system: standard
// streams closed, unread or full, termination signals blocked or ignored, the
// bus gone while the agent waits for an adapter, and bus addresses that lead
// to no bus.
#include "agent_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <thread>

namespace {

using namespace agent_test;
using fake_vorra::response;
using harness::detail::unique_fd;

constexpr char passkey[] = "123456";
constexpr char dead_bus[] = "unix:path=/nonexistent/agent-test/bus";
constexpr char no_bus[] = "Can't get on system bus";

// libdbus's detail for a call whose connection closed under it.
constexpr char disconnected[] = "Connection was disconnected before a reply was received\n";

class bus_gone : public agent_fixture {};

TEST_F(bus_gone, between_two_adapter_lookups_ends_with_one)
{
    daemon->set_default_adapter_missing();
    start({passkey});
    ASSERT_TRUE(agent->wait_for_err("Waiting for adapter...\n", wait_limit));
    bus.stop();
    EXPECT_EQ(exit_status(), 1);
    const std::string attempt = "Can't get default adapter\nNo such adapter\nWaiting for adapter...\n";
    std::string expected;
    for (std::size_t i = 0; i < daemon->calls("DefaultAdapter").size(); ++i)
        expected += attempt;
    EXPECT_EQ(agent->err(), expected + "Can't get default adapter\n" + disconnected);
    EXPECT_EQ(agent->out(), "");
}

TEST_F(bus_gone, during_an_adapter_lookup_ends_with_one)
{
    daemon->set_response("DefaultAdapter", response::hold());
    start({passkey});
    ASSERT_TRUE(daemon->wait_for_call("DefaultAdapter", wait_limit));
    bus.stop();
    EXPECT_EQ(exit_status(), 1);
    EXPECT_EQ(agent->err(), std::string("Can't get default adapter\n") + disconnected);
    EXPECT_EQ(agent->out(), "");
}

} // namespace
