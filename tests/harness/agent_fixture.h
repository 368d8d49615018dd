// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// A private system bus, a fake Bluetooth daemon on it and the real agent.
#pragma once

#include "fake_vorra/fake_daemon.h"
#include "fake_vorra/names.h"
#include "harness/agent_command.h"
#include "harness/wait.h"
#include "testbed/child_process.h"
#include "testbed/private_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace agent_test {

using namespace std::chrono_literals;
using fake_vorra::agent_interface;
using fake_vorra::device_path;
using fake_vorra::value;
using testbed::exit_result;

inline constexpr char usage_text[] =
    "Bluetooth agent ver 1.0\n\n"
    "Usage:\n\tagent [--adapter adapter-path] [--path agent-path] <passkey> [<device>]\n\n";

inline constexpr auto wait_limit = 10s;
// The passkey text that the tests give the agent unless they try another.
inline constexpr char passkey[] = "123456";
// Where no bus is: an agent that gets past its command line ends there with
// no_bus.
inline constexpr char dead_bus[] = "unix:path=/nonexistent/agent-test/bus";
inline constexpr char no_bus[] = "Can't get on system bus";

inline std::string pid_path(pid_t pid)
{
    return "/org/vorra/agent_" + std::to_string(pid);
}

inline double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// The progress line that the agent writes on standard output when it takes
// the request with these arguments; Release writes none.
inline std::string progress_line(const std::string& member, const std::vector<value>& args = {})
{
    if (member == "RequestPinCode")
        return "Pincode request for device " + args.at(0).text + "\n";
    if (member == "RequestPasskey")
        return "Passkey request for device " + args.at(0).text + "\n";
    if (member == "RequestConfirmation")
        return "Confirmation request of " + std::to_string(args.at(1).number) + " for device " + args.at(0).text + "\n";
    if (member == "Authorize")
        return "Authorizing request for " + args.at(0).text + "\n";
    if (member == "HeadsetConnRequest")
        return "Authorizing request for headset\n";
    if (member == "Cancel")
        return "Request canceled\n";
    return "";
}

// The line that comes after it when the answer waits out a delay.
inline std::string waiting_line(long long seconds)
{
    return "Waiting for " + std::to_string(seconds) + " seconds\n";
}

// Each line in text, in this order, each after the one before.
inline void expect_in_order(const std::string& text, const std::vector<std::string>& lines)
{
    std::size_t at = 0;
    for (const std::string& line : lines) {
        const std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing, in this order: " << line << "\nin:\n" << text;
        at = found + line.size();
    }
}

// Throws, saying what did not happen, when the process still runs at the
// limit.
inline exit_result wait_exit(testbed::child_process& process, std::chrono::milliseconds limit = wait_limit,
                             const std::string& what = "the process did not end")
{
    const auto result = process.wait_exit(limit);
    if (!result)
        throw std::runtime_error(what + " within " + std::to_string(limit.count()) + " ms; stderr: " + process.err());
    return *result;
}

class agent_fixture : public ::testing::Test {
protected:
    testbed::private_bus bus;
    std::unique_ptr<fake_vorra::fake_daemon> daemon = std::make_unique<fake_vorra::fake_daemon>(bus.address());
    std::unique_ptr<testbed::child_process> agent;
    // What the daemon learnt of the agent from its registration or pairing request.
    std::string agent_name;
    std::string agent_path;

    // Starts an agent; a running one is stopped first.
    void start(std::vector<std::string> args) { start(harness::agent_command(std::move(args), bus.address())); }

    // Starts an agent run as `what` says, e.g. with a standard input or an
    // environment of its own.
    void start(testbed::command what)
    {
        agent.reset();
        calls_before_start = daemon->calls().size();
        agent = std::make_unique<testbed::child_process>(std::move(what));
    }

    // Starts the agent and waits until it has told the daemon about itself
    // (with `member`) and runs its dispatch loop.
    void start_running(std::vector<std::string> args, const std::string& member = "RegisterAgent")
    {
        start(std::move(args));
        wait_announced(member);
    }

    void start_pairing(std::vector<std::string> args) { start_running(std::move(args), "CreatePairedDevice"); }

    // Waits for the first call of `member` since the agent was started, which
    // tells its name and path, and until it runs its dispatch loop.
    void wait_announced(const std::string& member = "RegisterAgent", std::chrono::milliseconds limit = wait_limit)
    {
        const auto recorded = daemon->calls();
        const auto before = recorded.begin() + static_cast<std::ptrdiff_t>(calls_before_start);
        const auto seen = std::count_if(recorded.begin(), before,
                                        [&](const fake_vorra::recorded_call& c) { return c.member == member; });
        const auto call = daemon->wait_for_call(member, limit, static_cast<std::size_t>(seen));
        if (!call)
            throw std::runtime_error("the agent never sent " + member + "; stderr: " + agent->err());
        agent_name = call->sender;
        agent_path = fake_vorra::announced_agent_path(*call);
        wait_running();
    }

    // The nth (0-based) call of the member; throws when the daemon has not
    // recorded it by the limit.
    fake_vorra::recorded_call required_call(const std::string& member, std::chrono::milliseconds limit = wait_limit,
                                            std::size_t nth = 0)
    {
        auto call = daemon->wait_for_call(member, limit, nth);
        if (!call)
            throw std::runtime_error("the agent never sent " + member + " #" + std::to_string(nth + 1) +
                                     "; stderr: " + agent->err());
        return std::move(*call);
    }

    void wait_running()
    {
        if (!harness::wait_agent_loop(*daemon, agent_name, agent_path, wait_limit))
            throw std::runtime_error("the agent never ran its loop; stderr: " + agent->err());
    }

    // What a call the agent must not act on leaves: the agent still runs
    // its loop and has written nothing.
    void expect_serving_silently()
    {
        wait_running();
        EXPECT_TRUE(agent->running());
        EXPECT_EQ(agent->out(), "");
        EXPECT_EQ(agent->err(), "");
    }

    fake_vorra::reply call_agent(const std::string& member, std::vector<value> args = {})
    {
        return daemon->call(agent_name, agent_path, std::string(agent_interface), member, std::move(args));
    }

    std::future<fake_vorra::reply> call_agent_async(const std::string& member, std::vector<value> args = {})
    {
        return daemon->call_async(agent_name, agent_path, std::string(agent_interface), member, std::move(args));
    }

    // Output is read on another thread: what the agent wrote after the
    // first `from` bytes of standard output, once that holds `text` (or at
    // the limit, or the stream's end).
    std::string out_after(std::size_t from, const std::string& text)
    {
        agent->wait_for_out(text, wait_limit, from);
        return agent->out().substr(from);
    }

    exit_result wait_exit(std::chrono::milliseconds limit = wait_limit,
                          const std::string& what = "the agent did not end")
    {
        return agent_test::wait_exit(*agent, limit, what);
    }

    // Exit status, failing the test when a signal ended the agent.
    int exit_status(std::chrono::milliseconds limit = wait_limit)
    {
        const exit_result result = wait_exit(limit);
        EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
        return result.exited ? result.status : -1;
    }

private:
    // The announcement looked for is the first after these.
    std::size_t calls_before_start = 0;
};

} // namespace agent_test
