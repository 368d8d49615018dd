// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The fake Bluetooth daemon in a process of its own, so that a test can kill
// it outright (SIGKILL) while the agent depends on it.
// Usage: fault_daemon MEMBER [REQUEST]
//   MEMBER   RegisterAgent or CreatePairedDevice: the call that tells it the
//            agent's name and path (CreatePairedDevice is held unanswered)
//   REQUEST  an agent request taking a device path (RequestPinCode,
//            RequestPasskey) to send once the agent runs its loop
// Writes "ready" once it owns org.vorra, "running" once the agent runs its
// loop, "called" once REQUEST is sent and "answered" once its reply is back,
// each as a line; then waits to be killed. Talks to the bus in DBUS_SYSTEM_BUS_ADDRESS.
#include "fake_vorra/fake_daemon.h"
#include "fake_vorra/names.h"
#include "harness/wait.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

using namespace std::chrono_literals;

constexpr auto wait_limit = 60s;

// Tells the test at once, on standard output, which step is reached.
void report_step(const char* line)
{
    std::puts(line);
    std::fflush(stdout);
}

[[noreturn]] void serve(const std::string& member, const char* request)
{
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address)
        throw std::runtime_error("DBUS_SYSTEM_BUS_ADDRESS is not set");
    fake_vorra::fake_daemon daemon(address);
    report_step("ready");

    const auto call = daemon.wait_for_call(member, wait_limit);
    if (!call)
        throw std::runtime_error("the agent never sent " + member);
    const std::string agent_path = fake_vorra::announced_agent_path(*call);
    if (!harness::wait_agent_loop(daemon, call->sender, agent_path, wait_limit))
        throw std::runtime_error("the agent never ran its loop");
    report_step("running");

    auto reply = request ? daemon.call_async(call->sender, agent_path, std::string(fake_vorra::agent_interface),
                                             request, {fake_vorra::value::object_path(fake_vorra::device_path)})
                         : std::future<fake_vorra::reply>{};
    if (request) {
        report_step("called");
        reply.wait();
        report_step("answered");
    }
    for (;;)
        pause();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fputs("usage: fault_daemon MEMBER [REQUEST]\n", stderr);
        return 2;
    }
    try {
        serve(argv[1], argc == 3 ? argv[2] : nullptr);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fault_daemon: %s\n", error.what());
        return 1;
    }
}
