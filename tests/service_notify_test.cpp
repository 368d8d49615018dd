// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The service manager's notifications over a real datagram socket that the
// test binds: readiness once the agent is on the bus, a status after each
// step, nothing without $NOTIFY_SOCKET, and nothing that a broken socket
// could change in what the agent does.
#include "harness/agent_fixture.h"
#include "harness/case_name.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace agent_test;
using fake_vorra::response;

constexpr char waiting_status[] = "STATUS=Waiting for adapter";

std::string unique_suffix()
{
    static std::atomic<int> counter{0};
    return std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

// A socket of the given type bound where NOTIFY_SOCKET can name it: a path
// in `directory`, or a name in the abstract namespace when that is empty;
// the name made `name_length` bytes long if that is given.
class bound_socket {
public:
    bound_socket(int type, const std::string& directory, std::size_t name_length = 0)
        : fd_(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0)),
          name_(directory.empty() ? "@agent_notify_test_" + unique_suffix() : directory + "/notify")
    {
        if (name_.size() < name_length)
            name_.append(name_length - name_.size(), 'n');
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd_.get() < 0 || name_.size() > sizeof address.sun_path)
            throw std::runtime_error("cannot make a socket for " + name_);
        name_.copy(address.sun_path, name_.size());
        if (address.sun_path[0] == '@')
            address.sun_path[0] = '\0';
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
            throw std::runtime_error("cannot bind " + name_);
        if (type == SOCK_STREAM && ::listen(fd_.get(), 1) != 0)
            throw std::runtime_error("cannot listen on " + name_);
    }

    // What NOTIFY_SOCKET holds to name it.
    const std::string& name() const { return name_; }
    int fd() const { return fd_.get(); }

    // The next datagram, or none within the timeout.
    std::optional<std::string> receive(std::chrono::milliseconds timeout)
    {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return std::nullopt;
        // Larger than any datagram the service manager takes, so that the
        // test sees the size that was sent.
        std::string buffer(65536, '\0');
        const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0)
            return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

    // The next datagram; throws when none comes within the timeout.
    std::string next_datagram(std::chrono::milliseconds timeout)
    {
        std::optional<std::string> datagram = receive(timeout);
        if (!datagram)
            throw std::runtime_error("no datagram on " + name_ + " within " + std::to_string(timeout.count()) + " ms");
        return std::move(*datagram);
    }

    // Every datagram that has arrived so far.
    std::vector<std::string> received_now()
    {
        std::vector<std::string> datagrams;
        while (auto datagram = receive(0ms))
            datagrams.push_back(*datagram);
        return datagrams;
    }

private:
    testbed::unique_fd fd_;
    std::string name_;
};

class service_notify : public agent_fixture {
protected:
    testbed::scratch_directory scratch{"agent_notify"};

    // The test itself may run under a service manager.
    service_notify() { ::unsetenv("NOTIFY_SOCKET"); }

    void start_notifying(std::vector<std::string> args, const std::string& notify_socket)
    {
        start(harness::agent_command(std::move(args), bus.address(), {{"NOTIFY_SOCKET", notify_socket}}));
    }
};

TEST_F(service_notify, ready_once_on_the_bus_then_a_status_after_each_step)
{
    bound_socket manager(SOCK_DGRAM, scratch.path());
    daemon->set_response("DefaultAdapter", response::hold());
    start_notifying({"0000"}, manager.name());
    ASSERT_TRUE(daemon->wait_for_call("DefaultAdapter", wait_limit));

    // Ready while the first lookup is still unanswered.
    std::vector<std::string> datagrams{manager.next_datagram(wait_limit)};
    daemon->set_default_adapter_missing();
    ASSERT_TRUE(
        daemon->answer_held("DefaultAdapter", response::error(fake_vorra::no_such_adapter_error, "No such adapter")));
    ASSERT_TRUE(daemon->wait_for_call("DefaultAdapter", wait_limit, 1));
    daemon->set_response("DefaultAdapter", response::ok(value::object_path("/org/vorra/hci7")));
    wait_announced();
    agent->send_signal(SIGTERM);
    EXPECT_EQ(exit_status(), 0);
    for (const std::string& later : manager.received_now())
        datagrams.push_back(later);

    const std::size_t failed_lookups = daemon->calls("DefaultAdapter").size() - 1;
    std::vector<std::string> expected{"READY=1"};
    expected.insert(expected.end(), failed_lookups, waiting_status);
    expected.push_back("STATUS=Agent registered on /org/vorra/hci7");
    EXPECT_EQ(datagrams, expected);
    std::string expected_err;
    for (std::size_t i = 0; i < failed_lookups; ++i)
        expected_err += "Can't get default adapter\nNo such adapter\nWaiting for adapter...\n";
    EXPECT_EQ(agent->err(), expected_err);
    EXPECT_EQ(agent->out(), "");
}

TEST_F(service_notify, pairing_mode_says_when_the_pairing_request_is_sent)
{
    bound_socket manager(SOCK_DGRAM, scratch.path());
    start_notifying({"0000", "00:11:22:33:44:55"}, manager.name());
    wait_announced("CreatePairedDevice");
    // The daemon still holds the pairing request.
    EXPECT_EQ(manager.next_datagram(wait_limit), "READY=1");
    EXPECT_EQ(manager.next_datagram(wait_limit), "STATUS=Pairing requested on /org/vorra/hci0");
    ASSERT_TRUE(daemon->answer_held("CreatePairedDevice", response::ok()));
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(manager.received_now(), std::vector<std::string>{});
    EXPECT_EQ(agent->err(), "");
}

// Ready is about the agent, which is on the bus: what the daemon answers
// later adds no status of success.
TEST_F(service_notify, a_refused_registration_is_ready_but_never_registered)
{
    bound_socket manager(SOCK_DGRAM, scratch.path());
    daemon->set_response("RegisterAgent", response::error("org.vorra.Error.AlreadyExists", "Agent already registered"));
    start_notifying({"0000"}, manager.name());
    EXPECT_EQ(exit_status(), 1);
    EXPECT_EQ(manager.received_now(), std::vector<std::string>{"READY=1"});
    EXPECT_EQ(agent->err(), "Can't register agent\nAgent already registered\n");
}

struct failed_start_case {
    const char* name;
    std::vector<std::string> args;
    bool on_dead_bus;
    std::string err;
};

class failed_start : public service_notify, public ::testing::WithParamInterface<failed_start_case> {};

// A start that ends before the agent is on the bus tells the service
// manager nothing: it sees the process end.
TEST_P(failed_start, sends_no_notification)
{
    bound_socket manager(SOCK_DGRAM, scratch.path());
    const failed_start_case& c = GetParam();
    start(
        harness::agent_command(c.args, c.on_dead_bus ? dead_bus : bus.address(), {{"NOTIFY_SOCKET", manager.name()}}));
    EXPECT_EQ(exit_status(), 1);
    EXPECT_EQ(agent->err(), c.err);
    EXPECT_EQ(manager.received_now(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    cases, failed_start,
    ::testing::Values(failed_start_case{"invalid_path", {"-p", "relative", "0000"}, false, "Invalid path\n"},
                      failed_start_case{"no_bus", {"0000"}, true, no_bus}),
    harness::case_name{});

// The service manager drops a datagram longer than 4096 bytes, and would
// never learn the status; a long adapter path is cut short instead.
TEST_F(service_notify, a_long_adapter_path_is_cut_to_fit_the_datagram)
{
    bound_socket manager(SOCK_DGRAM, scratch.path());
    std::string adapter_path = "/org/vorra";
    while (adapter_path.size() < 4111)
        adapter_path += "/hci0";
    daemon->set_response("DefaultAdapter", response::ok(value::object_path(adapter_path)));
    start_notifying({"0000"}, manager.name());
    wait_announced();
    EXPECT_EQ(manager.next_datagram(wait_limit), "READY=1");
    const std::string status = manager.next_datagram(wait_limit);
    const std::string announced = "STATUS=Agent registered on " + adapter_path;
    EXPECT_EQ(status.size(), 4096U);
    EXPECT_EQ(status, announced.substr(0, 4093) + "...");
}

struct status_case {
    const char* name;
    // The length of the adapter path, which the status names.
    std::size_t path_length;
    bool cut;
};

void PrintTo(const status_case& c, std::ostream* out)
{
    *out << c.name;
}

class status_length : public service_notify, public ::testing::WithParamInterface<status_case> {};

// The status is sent exactly, up to the 4096 bytes that the service manager
// takes, and no byte beyond its text.
TEST_P(status_length, is_sent_whole_up_to_the_datagram_limit)
{
    const status_case& c = GetParam();
    bound_socket manager(SOCK_DGRAM, scratch.path());
    std::string adapter_path = "/org/vorra/";
    adapter_path.append(c.path_length - adapter_path.size(), 'x');
    daemon->set_response("DefaultAdapter", response::ok(value::object_path(adapter_path)));
    start_notifying({"0000"}, manager.name());
    wait_announced();
    EXPECT_EQ(manager.next_datagram(wait_limit), "READY=1");
    const std::string announced = "STATUS=Agent registered on " + adapter_path;
    EXPECT_EQ(manager.next_datagram(wait_limit), c.cut ? announced.substr(0, 4093) + "..." : announced);
}

// The state text "STATUS=Agent registered on " is 27 bytes long.
INSTANTIATE_TEST_SUITE_P(cases, status_length,
                         ::testing::Values(status_case{"detail_longer_than_the_state", 60, false},
                                           status_case{"exactly_4096_bytes", 4096 - 27, false},
                                           status_case{"one_byte_more", 4097 - 27, true}),
                         harness::case_name{});

TEST_F(service_notify, abstract_namespace_socket)
{
    bound_socket manager(SOCK_DGRAM, "");
    ASSERT_EQ(manager.name().front(), '@');
    start_notifying({"0000"}, manager.name());
    wait_announced();
    EXPECT_EQ(manager.next_datagram(wait_limit), "READY=1");
    EXPECT_EQ(manager.next_datagram(wait_limit), "STATUS=Agent registered on /org/vorra/hci0");
}

// The socket(2) calls of a whole registration-mode run, as strace reports them.
std::string socket_calls(testbed::private_bus& bus, fake_vorra::fake_daemon& daemon, const std::string& log,
                         std::map<std::string, std::string> env)
{
    // LeakSanitizer cannot work under ptrace; the rest of a sanitized agent can.
    if (const char* asan_options = std::getenv("ASAN_OPTIONS"))
        env["ASAN_OPTIONS"] = std::string(asan_options) + ":detect_leaks=0";
    const std::size_t earlier = daemon.calls("RegisterAgent").size();
    testbed::child_process traced(harness::program_command(
        "strace", {"-f", "-qq", "-e", "trace=socket", "-o", log, harness::agent_binary(), "0000"}, bus.address(),
        std::move(env)));
    const auto registration = daemon.wait_for_call("RegisterAgent", wait_limit, earlier);
    if (!registration)
        throw std::runtime_error("the traced agent never registered; stderr: " + traced.err());
    if (!harness::wait_agent_loop(daemon, registration->sender, fake_vorra::announced_agent_path(*registration),
                                  wait_limit))
        throw std::runtime_error("the traced agent never ran its loop");
    daemon.call(registration->sender, fake_vorra::announced_agent_path(*registration), std::string(agent_interface),
                "Release", {});
    const auto result = traced.wait_exit(wait_limit);
    if (!result || !result->exited || result->status != 0)
        throw std::runtime_error("the traced agent did not end with status 0; stderr: " + traced.err());
    std::ifstream file(log);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST_F(service_notify, without_the_variable_no_socket_is_made_but_the_bus_connection)
{
    if (harness::agent_runs_under_prefix())
        GTEST_SKIP() << "strace would trace the emulator or valgrind, not the agent alone";
    const std::string unset = socket_calls(bus, *daemon, scratch.path() + "/unset.log", {});
    EXPECT_EQ(unset.find("SOCK_DGRAM"), std::string::npos) << unset;
    EXPECT_EQ(std::count(unset.begin(), unset.end(), '\n'), 1) << unset;
    EXPECT_NE(unset.find("socket(AF_UNIX, SOCK_STREAM"), std::string::npos) << unset;

    // The same trace sees the notification's socket when the variable is set.
    bound_socket manager(SOCK_DGRAM, scratch.path());
    const std::string set =
        socket_calls(bus, *daemon, scratch.path() + "/set.log", {{"NOTIFY_SOCKET", manager.name()}});
    EXPECT_NE(set.find("socket(AF_UNIX, SOCK_DGRAM"), std::string::npos) << set;
}

struct harmless_case {
    const char* name;
    // What NOTIFY_SOCKET holds; DIR stands for a scratch directory.
    std::string notify_socket;
};

class harmless_notify_socket : public service_notify, public ::testing::WithParamInterface<harmless_case> {};

// The agent's whole run is the same as without the variable: its answer,
// both streams and its exit status.
TEST_P(harmless_notify_socket, changes_nothing_in_what_the_agent_does)
{
    std::string name = GetParam().notify_socket;
    if (const auto at = name.find("DIR"); at != std::string::npos)
        name.replace(at, 3, scratch.path());
    std::ofstream(scratch.path() + "/regular-file") << "not a socket\n";
    std::unique_ptr<bound_socket> stream;
    if (GetParam().notify_socket == "DIR/notify")
        stream = std::make_unique<bound_socket>(SOCK_STREAM, scratch.path());

    start_notifying({"0000"}, name);
    wait_announced();
    const auto reply = call_agent("RequestPinCode", {value::object_path(device_path)});
    EXPECT_EQ(reply.args, (std::vector<value>{value::string("0000")}));
    agent->send_signal(SIGTERM);
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(agent->out(), "Pincode request for device " + std::string(device_path) + "\n");
    EXPECT_EQ(agent->err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    cases, harmless_notify_socket,
    ::testing::Values(harmless_case{"path_that_does_not_exist", "/nonexistent/agent-test/notify"},
                      harmless_case{"relative_path", "notify"}, harmless_case{"empty", ""},
                      harmless_case{"regular_file", "DIR/regular-file"}, harmless_case{"stream_socket", "DIR/notify"},
                      harmless_case{"longer_than_a_socket_address", std::string("/").append(200, 'n')},
                      harmless_case{"empty_abstract_name", "@"}),
    harness::case_name{});

// A service manager that does not read: its queue is full, and the agent is
// not held up.
TEST_F(service_notify, a_full_queue_does_not_hold_the_agent_up)
{
    bound_socket manager(SOCK_DGRAM, scratch.path());
    testbed::unique_fd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(sender.get(), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    manager.name().copy(address.sun_path, manager.name().size());
    ASSERT_EQ(::connect(sender.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::size_t queued = 0;
    while (::send(sender.get(), "x", 1, MSG_DONTWAIT) == 1)
        ++queued;
    ASSERT_GT(queued, 0U);

    start_notifying({"0000"}, manager.name());
    wait_announced();
    const auto reply = call_agent("RequestPinCode", {value::object_path(device_path)});
    EXPECT_EQ(reply.args, (std::vector<value>{value::string("0000")}));
    agent->send_signal(SIGTERM);
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(agent->err(), "");
}

// Each notification has a socket of its own, closed once it is sent: the
// descriptors do not grow while the adapter is missing.
TEST_F(service_notify, descriptors_do_not_grow_from_one_failed_lookup_to_the_next)
{
    bound_socket manager(SOCK_DGRAM, scratch.path());
    daemon->set_default_adapter_missing();
    start_notifying({"0000"}, manager.name());
    EXPECT_EQ(manager.receive(wait_limit), "READY=1");
    std::vector<std::size_t> counts;
    for (int lookup = 0; lookup < 4; ++lookup) {
        EXPECT_EQ(manager.next_datagram(wait_limit), waiting_status) << "after failed lookup " << lookup;
        // The agent has closed the socket and sleeps until the next lookup.
        std::this_thread::sleep_for(200ms);
        counts.push_back(agent->open_descriptors().size());
    }
    EXPECT_EQ(counts, std::vector<std::size_t>(counts.size(), counts.front()));
}

struct longest_case {
    const char* name;
    bool abstract;
};

class longest_notify_socket_name : public service_notify, public ::testing::WithParamInterface<longest_case> {};

// A name exactly as long as a socket address holds, without a zero byte.
TEST_P(longest_notify_socket_name, still_receives_the_notifications)
{
    bound_socket manager(SOCK_DGRAM, GetParam().abstract ? "" : scratch.path(), sizeof(sockaddr_un::sun_path));
    ASSERT_EQ(manager.name().size(), sizeof(sockaddr_un::sun_path));
    start_notifying({"0000"}, manager.name());
    EXPECT_EQ(manager.receive(wait_limit), "READY=1");
    EXPECT_EQ(manager.receive(wait_limit), "STATUS=Agent registered on /org/vorra/hci0");
}

INSTANTIATE_TEST_SUITE_P(names, longest_notify_socket_name,
                         ::testing::Values(longest_case{"path", false}, longest_case{"abstract", true}),
                         harness::case_name{});

} // namespace
