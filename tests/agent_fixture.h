// A private system bus, a fake Bluetooth daemon on it and the real agent.
#pragma once

#include "fake_vorra/fake_daemon.h"
#include "harness/agent_process.h"
#include "harness/private_bus.h"
#include "harness/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace agent_test {

using namespace std::chrono_literals;
using fake_vorra::value;

inline constexpr char usage_text[] =
    "Bluetooth agent ver 1.0\n\n"
    "Usage:\n\tagent [--adapter adapter-path] [--path agent-path] <passkey> [<device>]\n\n";

inline constexpr char agent_interface[] = "org.vorra.Agent";
inline constexpr char device_path[] = "/org/vorra/hci0/dev_00_11_22_33_44_55";
inline constexpr auto wait_limit = 10s;

inline std::string pid_path(pid_t pid)
{
    return "/org/vorra/agent_" + std::to_string(pid);
}

inline double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

class agent_fixture : public ::testing::Test {
protected:
    harness::private_bus bus;
    std::unique_ptr<fake_vorra::fake_daemon> daemon = std::make_unique<fake_vorra::fake_daemon>(bus.address());
    std::unique_ptr<harness::agent_process> agent;
    // What the daemon learnt of the agent from its registration or pairing request.
    std::string agent_name;
    std::string agent_path;

    void start(std::vector<std::string> args)
    {
        agent = std::make_unique<harness::agent_process>(std::move(args), bus.address());
    }

    // Starts the agent and waits until it has told the daemon about itself
    // (with `member`) and runs its dispatch loop.
    void start_running(std::vector<std::string> args, const std::string& member = "RegisterAgent")
    {
        start(std::move(args));
        wait_started(member);
    }

    // What start_running waits for, for an agent started some other way.
    void wait_started(const std::string& member = "RegisterAgent")
    {
        const auto call = daemon->wait_for_call(member, wait_limit);
        if (!call)
            throw std::runtime_error("the agent never sent " + member + "; stderr: " + agent->err());
        agent_name = call->sender;
        agent_path = call->args.at(member == "RegisterAgent" ? 0 : 1).text;
        wait_running();
    }

    void start_pairing(std::vector<std::string> args) { start_running(std::move(args), "CreatePairedDevice"); }

    void wait_running()
    {
        if (!harness::wait_agent_loop(*daemon, agent_name, agent_path, wait_limit))
            throw std::runtime_error("the agent never ran its loop; stderr: " + agent->err());
    }

    fake_vorra::reply call_agent(const std::string& member, std::vector<value> args = {})
    {
        return daemon->call(agent_name, agent_path, std::string(agent_interface), member, std::move(args));
    }

    std::future<fake_vorra::reply> call_agent_async(const std::string& member, std::vector<value> args = {})
    {
        return daemon->call_async(agent_name, agent_path, std::string(agent_interface), member, std::move(args));
    }

    // Output is read on another thread: waits until what the agent wrote
    // after the first `from` bytes of standard output holds `text`.
    std::string out_after(std::size_t from, const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        std::string out = agent->out().substr(from);
        while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            agent->wait_for_out(agent->out() + "\x01", 10ms);
            out = agent->out().substr(from);
        }
        return out;
    }

    harness::exit_result wait_exit(std::chrono::milliseconds limit = wait_limit)
    {
        const auto result = agent->wait_exit(limit);
        if (!result)
            throw std::runtime_error("the agent did not end; stderr: " + agent->err());
        return *result;
    }

    // Exit status, failing the test when a signal ended the agent.
    int exit_status(std::chrono::milliseconds limit = wait_limit)
    {
        const harness::exit_result result = wait_exit(limit);
        EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
        return result.exited ? result.status : -1;
    }
};

} // namespace agent_test
