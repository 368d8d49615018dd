// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// Proves each piece of the harness against real parts: a real dbus-daemon,
// real connections and real child processes.
#include "fake_vorra/fake_daemon.h"
#include "harness/agent_command.h"
#include "harness/wait.h"
#include "testbed/child_process.h"
#include "testbed/private_bus.h"
#include "testbed/scratch_directory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

using namespace std::chrono_literals;
using fake_vorra::response;
using fake_vorra::value;
using clock_type = std::chrono::steady_clock;

// An upper bound for things that must happen, so it costs its full time just when a test fails;
// waits meant to run out use 300 ms or less.
constexpr auto generous = 10s;

// The first call of the member; throws when it has not come by the limit.
fake_vorra::recorded_call recorded(const fake_vorra::fake_daemon& daemon, const std::string& member,
                                   std::chrono::milliseconds limit)
{
    auto call = daemon.wait_for_call(member, limit);
    if (!call)
        throw std::runtime_error("no " + member + " call within the limit");
    return std::move(*call);
}

// How the child ended; throws when it still runs at the limit.
testbed::exit_result ended(testbed::child_process& child, std::chrono::milliseconds limit)
{
    const auto result = child.wait_exit(limit);
    if (!result)
        throw std::runtime_error("the child still runs at the limit");
    return *result;
}

// Addresses the fake daemon by its well-known name, so the call comes back with an error from the
// bus once nobody owns that name.
fake_vorra::reply call_daemon(fake_vorra::bus_client& client, const std::string& path, const std::string& interface,
                              const std::string& member, std::vector<value> args = {})
{
    return client.call(fake_vorra::daemon_name, path, interface, member, std::move(args));
}

TEST(private_bus, starts_and_serves_clients)
{
    testbed::private_bus bus;
    // rfind with position 0 can match at index 0 alone, so this is a prefix test; the daemon adds
    // more after the path, such as ",guid=...".
    EXPECT_EQ(bus.address().rfind("unix:path=" + bus.directory() + "/system_bus_socket", 0), 0u) << bus.address();
    fake_vorra::bus_client client(bus.address());
    EXPECT_EQ(client.unique_name().front(), ':');
    const auto id = client.call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetId", {});
    ASSERT_FALSE(id.is_error) << id.error_name << ": " << id.error_text;
    EXPECT_EQ(id.signature, "s");
    EXPECT_EQ(id.sender, DBUS_SERVICE_DBUS);
}

TEST(private_bus, stop_completes_waiting_calls_with_an_error)
{
    testbed::private_bus bus;
    fake_vorra::fake_daemon daemon(bus.address());
    fake_vorra::bus_client client(bus.address());
    // No response was set for CreatePairedDevice, and the fake daemon then holds the call, which
    // leaves it pending for as long as the test wants.
    auto held = client.call_async(
        fake_vorra::daemon_name, fake_vorra::default_adapter_path, fake_vorra::adapter_interface, "CreatePairedDevice",
        {value::string("00:11:22:33:44:55"), value::object_path("/agent"), value::string("DisplayYesNo")});
    // The call must have reached the daemon before the bus dies, or the test would cover a failed
    // send instead of a waiting call.
    ASSERT_TRUE(daemon.wait_for_call("CreatePairedDevice", generous));
    bus.stop();
    ASSERT_EQ(held.wait_for(generous), std::future_status::ready);
    EXPECT_TRUE(held.get().is_error);
    EXPECT_TRUE(call_daemon(client, "/", fake_vorra::manager_interface, "DefaultAdapter").is_error);
}

TEST(fake_daemon, answers_manager_calls_and_records_them)
{
    testbed::private_bus bus;
    fake_vorra::fake_daemon daemon(bus.address());
    fake_vorra::bus_client client(bus.address());

    const auto adapter = call_daemon(client, "/", fake_vorra::manager_interface, "DefaultAdapter");
    ASSERT_FALSE(adapter.is_error) << adapter.error_name;
    EXPECT_EQ(adapter.args, std::vector{value::object_path(fake_vorra::default_adapter_path)})
        << fake_vorra::to_string(adapter.args);

    const auto found = call_daemon(client, "/", fake_vorra::manager_interface, "FindAdapter", {value::string("hci0")});
    EXPECT_EQ(found.args, std::vector{value::object_path(fake_vorra::default_adapter_path)});
    const auto missing =
        call_daemon(client, "/", fake_vorra::manager_interface, "FindAdapter", {value::string("hci7")});
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.error_name, fake_vorra::no_such_adapter_error);
    EXPECT_EQ(missing.error_text, "No such adapter");

    const auto calls = daemon.calls();
    // One DefaultAdapter and two FindAdapter calls make three. The size is asserted first, since
    // the lines below index into the list.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].sender, client.unique_name());
    EXPECT_EQ(calls[0].path, "/");
    EXPECT_EQ(calls[0].interface, fake_vorra::manager_interface);
    EXPECT_EQ(calls[0].member, "DefaultAdapter");
    ASSERT_EQ(daemon.calls("FindAdapter").size(), 2u);
    EXPECT_EQ(daemon.calls("FindAdapter")[1].args, std::vector{value::string("hci7")});
    // Two calls are on record, so asking beyond them with a zero limit has to come back empty at
    // once.
    EXPECT_FALSE(daemon.wait_for_call("FindAdapter", 0ms, 2));
}

TEST(fake_daemon, error_responses_and_unknown_methods_arrive_as_errors)
{
    testbed::private_bus bus;
    fake_vorra::fake_daemon daemon(bus.address());
    fake_vorra::bus_client client(bus.address());
    const std::vector agent_args{value::object_path("/agent"), value::string("DisplayYesNo")};

    EXPECT_FALSE(call_daemon(client, fake_vorra::default_adapter_path, fake_vorra::adapter_interface, "RegisterAgent",
                             agent_args)
                     .is_error);
    // Replaces the answer for later calls: the same request succeeded just above with the built-in
    // response.
    daemon.set_response("RegisterAgent", response::error("org.vorra.Error.AlreadyExists", "Taken"));
    const auto refused = call_daemon(client, fake_vorra::default_adapter_path, fake_vorra::adapter_interface,
                                     "RegisterAgent", agent_args);
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.error_name, "org.vorra.Error.AlreadyExists");
    EXPECT_EQ(refused.error_text, "Taken");

    daemon.set_default_adapter_missing();
    EXPECT_EQ(call_daemon(client, "/", fake_vorra::manager_interface, "DefaultAdapter").error_name,
              fake_vorra::no_such_adapter_error);

    // A member the fake daemon does not know gets UnknownMethod and still shows up in the record,
    // so a test can detect a call nobody planned for.
    const auto unknown = call_daemon(client, "/", fake_vorra::manager_interface, "ListAdapters");
    EXPECT_EQ(unknown.error_name, DBUS_ERROR_UNKNOWN_METHOD);
    EXPECT_EQ(daemon.calls("ListAdapters").size(), 1u);
}

TEST(fake_daemon, held_call_is_answered_later)
{
    testbed::private_bus bus;
    fake_vorra::fake_daemon daemon(bus.address());
    fake_vorra::bus_client client(bus.address());
    EXPECT_FALSE(daemon.answer_held("CreatePairedDevice", response::ok()));

    auto pairing = client.call_async(
        fake_vorra::daemon_name, fake_vorra::default_adapter_path, fake_vorra::adapter_interface, "CreatePairedDevice",
        {value::string("00:11:22:33:44:55"), value::object_path("/agent"), value::string("DisplayYesNo")});
    const fake_vorra::recorded_call call = recorded(daemon, "CreatePairedDevice", generous);
    EXPECT_EQ(call.sender, client.unique_name());
    // The daemon has the call by now, so 100 ms without a reply shows that it is being held.
    EXPECT_EQ(pairing.wait_for(100ms), std::future_status::timeout);

    ASSERT_TRUE(daemon.answer_held("CreatePairedDevice", response::ok(value::object_path("/org/vorra/hci0/dev_1"))));
    ASSERT_EQ(pairing.wait_for(generous), std::future_status::ready);
    const auto answer = pairing.get();
    EXPECT_FALSE(answer.is_error) << answer.error_name;
    EXPECT_EQ(answer.args, std::vector{value::object_path("/org/vorra/hci0/dev_1")});
    // The request reached the daemon before the answer left it, so the time stamps must be in that
    // order, with equality allowed for a coarse clock.
    EXPECT_GE(answer.received, call.received);
}

TEST(fake_daemon, no_reply_lets_the_caller_time_out)
{
    testbed::private_bus bus;
    fake_vorra::fake_daemon daemon(bus.address());
    fake_vorra::bus_client client(bus.address());
    daemon.set_response("UnregisterAgent", response::no_reply());
    const auto start = clock_type::now();
    // The last argument is the limit in milliseconds. With no reply, the client's own library
    // makes the NoReply error after 300 ms; the upper bound of 10 s shows that its default of 25 s
    // was not used.
    const auto r = client.call(fake_vorra::daemon_name, fake_vorra::default_adapter_path, fake_vorra::adapter_interface,
                               "UnregisterAgent", {value::object_path("/agent")}, 300);
    const auto elapsed = clock_type::now() - start;
    EXPECT_EQ(r.error_name, DBUS_ERROR_NO_REPLY);
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, generous);
}

TEST(fake_daemon, leaves_the_name_and_the_bus)
{
    testbed::private_bus bus;
    fake_vorra::fake_daemon daemon(bus.address());
    fake_vorra::bus_client client(bus.address());
    // Giving up the name keeps the connection, which is why own_name can take the name back below;
    // disconnect further down loses both.
    daemon.drop_name();
    EXPECT_EQ(call_daemon(client, "/", fake_vorra::manager_interface, "DefaultAdapter").error_name,
              DBUS_ERROR_SERVICE_UNKNOWN);
    ASSERT_TRUE(daemon.own_name());
    EXPECT_FALSE(call_daemon(client, "/", fake_vorra::manager_interface, "DefaultAdapter").is_error);
    daemon.disconnect();
    EXPECT_EQ(call_daemon(client, "/", fake_vorra::manager_interface, "DefaultAdapter").error_name,
              DBUS_ERROR_SERVICE_UNKNOWN);
    EXPECT_TRUE(daemon.call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetId", {}).is_error);
}

TEST(wait_agent_loop, sees_a_serving_connection_and_times_out_on_a_missing_one)
{
    testbed::private_bus bus;
    fake_vorra::fake_daemon daemon(bus.address());
    // A plain client answers unknown calls from its library, as the agent does.
    fake_vorra::bus_client served(bus.address());
    // The caller is the fake daemon. The probe's error reply counts as success, because its sender
    // is the served connection and not the bus.
    EXPECT_TRUE(harness::wait_agent_loop(daemon, served.unique_name(), "/agent", generous));

    const auto start = clock_type::now();
    // Here the bus itself replies that the name is unknown, which wait_agent_loop does not accept,
    // so it retries with pauses of 10 ms until the 300 ms are over.
    EXPECT_FALSE(harness::wait_agent_loop(daemon, "org.example.Nobody", "/agent", 300ms));
    EXPECT_GE(clock_type::now() - start, 300ms);
}

TEST(child_process, captures_streams_separately_and_the_exit_status)
{
    testbed::child_process child(harness::program_command(
        "/bin/sh", {"-c", "echo out; echo err >&2; echo \"$DBUS_SYSTEM_BUS_ADDRESS $EXTRA\"; exit 3"},
        "unix:path=/nonexistent", {{"EXTRA", "extra"}}));
    const testbed::exit_result result = ended(child, generous);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(child.out(), "out\nunix:path=/nonexistent extra\n");
    EXPECT_EQ(child.err(), "err\n");
    EXPECT_FALSE(child.running());
}

// The child is started while this thread blocks SIGINT and the process ignores SIGTERM. SIGINT can
// end the child below because its mask does not follow that of the test.
TEST(child_process, reports_the_terminating_signal_even_if_the_test_blocks_it)
{
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    const auto previous_handler = std::signal(SIGTERM, SIG_IGN);
    // exec lets sleep take over the shell's process id, so the signal reaches sleep directly and
    // no grandchild is left.
    testbed::child_process child(
        harness::program_command("/bin/sh", {"-c", "echo ready; exec sleep 30"}, "unix:path=/nonexistent"));
    // Put back before the next assertion, which could otherwise leave the test with SIGINT still
    // blocked for the tests after it.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::signal(SIGTERM, previous_handler);

    ASSERT_TRUE(child.wait_for_out("ready", generous));
    EXPECT_TRUE(child.running());
    EXPECT_FALSE(child.wait_exit(50ms));
    child.send_signal(SIGINT);
    const testbed::exit_result result = ended(child, generous);
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.signal, SIGINT);
}

TEST(child_process, time_stamps_show_the_order_of_arrival)
{
    // The gate file lets the test decide when the child goes on. The process id in its name keeps
    // parallel runs apart.
    const std::string gate = ::testing::TempDir() + "harness_gate_" + std::to_string(::getpid());
    // A file left by an earlier run with the same id would open the gate too soon.
    std::remove(gate.c_str());
    testbed::child_process child(harness::program_command(
        "/bin/sh", {"-c", "echo first; while [ ! -e \"$GATE\" ]; do sleep 0.01; done; echo second"},
        "unix:path=/nonexistent", {{"GATE", gate}}));
    ASSERT_TRUE(child.wait_for_out("first", generous));
    // Taken after the first line arrived and before the gate opens, so it must lie between the two
    // time stamps.
    const auto between = clock_type::now();
    std::ofstream(gate).put('\n');
    ASSERT_TRUE(child.wait_for_out("second", generous));
    EXPECT_LE(child.first_out_time("first"), between);
    EXPECT_GT(child.first_out_time("second"), between);
    // Text that has not arrived is dated at the end of time, so it compares as later than anything
    // that did.
    EXPECT_EQ(child.first_out_time("third"), clock_type::time_point::max());
    EXPECT_FALSE(child.wait_for_err("anything", generous)); // returns at end of stream
    ASSERT_TRUE(child.wait_exit(generous));
    std::remove(gate.c_str());
}

TEST(child_process, waits_for_text_after_an_offset)
{
    const std::string gate = ::testing::TempDir() + "harness_offset_gate_" + std::to_string(::getpid());
    std::remove(gate.c_str());
    testbed::child_process child(harness::program_command(
        "/bin/sh", {"-c", "echo tick; while [ ! -e \"$GATE\" ]; do sleep 0.01; done; echo tick"},
        "unix:path=/nonexistent", {{"GATE", gate}}));
    ASSERT_TRUE(child.wait_for_out("tick", generous));
    // "tick\n" is five characters, so the search resumes at offset 5 and the first tick cannot
    // satisfy it.
    const std::size_t after_first = child.out().size();
    const auto start = clock_type::now();
    EXPECT_FALSE(child.wait_for_out("tick", 100ms, after_first));
    EXPECT_GE(clock_type::now() - start, 100ms);
    std::ofstream(gate).put('\n');
    EXPECT_TRUE(child.wait_for_out("tick", generous, after_first));
    EXPECT_EQ(child.out().substr(after_first), "tick\n");
    ASSERT_TRUE(child.wait_exit(generous));
    std::remove(gate.c_str());
}

TEST(child_process, writes_to_the_descriptors_it_is_given)
{
    const testbed::scratch_directory scratch("harness_selftest");
    const std::string file = scratch.path() + "/output";
    const testbed::unique_fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    // Both streams get the same open file and so share one offset: the second line lands after the
    // first instead of over it.
    testbed::child_process child({{"sh", "-c", "echo out; echo err >&2"}, {}, fd.get(), fd.get()});
    EXPECT_EQ(ended(child, generous).status, 0);
    EXPECT_EQ(child.out(), "");
    EXPECT_EQ(child.err(), "");
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "out\nerr\n");
}

TEST(child_process, kill_ends_a_child_that_ignores_sigterm_at_once)
{
    // An ignored signal stays ignored across exec, so sleep itself is immune to SIGTERM.
    testbed::child_process child({{"sh", "-c", "trap '' TERM; echo ready; exec sleep 30"}, {}});
    ASSERT_TRUE(child.wait_for_out("ready", generous));
    child.kill();
    EXPECT_FALSE(child.running());
    // A zero limit is enough because kill has already collected the child.
    const testbed::exit_result result = ended(child, 0ms);
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.signal, SIGKILL);
}

TEST(scratch_directory, is_made_in_tmpdir_and_removed_with_all_it_holds)
{
    const testbed::scratch_directory outer("harness_selftest");
    const char* tmpdir = std::getenv("TMPDIR");
    // Copied into a string, since setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    ::setenv("TMPDIR", outer.path().c_str(), 1);
    std::string path;
    {
        const testbed::scratch_directory scratch("purpose");
        path = scratch.path();
        EXPECT_EQ(path.rfind(outer.path() + "/purpose.", 0), 0u) << path;
        EXPECT_TRUE(std::filesystem::is_empty(path));
        // Gives the destructor a nested tree to delete; an empty directory would not show that
        // removal is recursive.
        std::filesystem::create_directory(path + "/inner");
        std::ofstream(path + "/inner/file") << "text";
    }
    if (saved)
        ::setenv("TMPDIR", saved->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(child_process, runs_the_agent_binary_under_the_prefix)
{
    // This test sets and then unsets both variables, which would lose a prefix the runner had
    // chosen.
    if (harness::agent_runs_under_prefix())
        GTEST_SKIP() << "AGENT_TEST_PREFIX is set by the runner";
    ::setenv("AGENT_BINARY", "/bin/sh", 1);
    ::setenv("AGENT_TEST_PREFIX", " env  PREFIXED=yes ", 1);
    EXPECT_TRUE(harness::agent_runs_under_prefix());
    // The prefix has leading, doubled and trailing spaces, so it must be split on runs of spaces
    // for the command to become env, PREFIXED=yes, /bin/sh and the two arguments.
    testbed::child_process agent(
        harness::agent_command({"-c", "echo \"$PREFIXED $DBUS_SYSTEM_BUS_ADDRESS\""}, "dead:"));
    ::unsetenv("AGENT_TEST_PREFIX");
    ::unsetenv("AGENT_BINARY");
    EXPECT_EQ(ended(agent, generous).status, 0);
    EXPECT_EQ(agent.out(), "yes dead:\n");
}

TEST(harness, leaves_no_descriptors_or_children_behind)
{
    const auto open_fds = [] {
        // The iterator holds a descriptor of its own while it counts; both counts include it, so
        // it cancels out.
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    const auto before = open_fds();
    {
        testbed::private_bus bus;
        fake_vorra::fake_daemon daemon(bus.address());
        // Still running when the block ends, so its destructor has to end and reap it.
        testbed::child_process running(harness::program_command("/bin/sleep", {"30"}, bus.address()));
        testbed::child_process done(harness::program_command("/bin/true", {}, bus.address()));
        ASSERT_TRUE(done.wait_exit(generous));
        EXPECT_TRUE(running.running());
    }
    EXPECT_EQ(open_fds(), before);
    errno = 0;
    // With WNOHANG, 0 would mean that a child still runs and a positive value one that nobody had
    // reaped; -1 with ECHILD means there are none.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
