// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The agent started by a hostile launcher or into a hostile system: standard
// streams closed, unread or full, termination signals blocked or ignored, the
// bus gone while the agent waits for an adapter, and bus addresses that lead
// to no bus.
#include "harness/agent_fixture.h"
#include "harness/case_name.h"
#include "harness/journal_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <thread>

namespace {

using namespace agent_test;
using fake_vorra::response;
using testbed::unique_fd;

// libdbus's detail for a call whose connection closed under it.
constexpr char disconnected[] = "Connection was disconnected before a reply was received\n";

class bus_gone : public agent_fixture {};

// The agent looks for the adapter again and again and prints a block for each failure. The bus
// dies during one of the pauses, so the next lookup fails with a lost connection, which ends the
// run with status 1 instead of another retry.
TEST_F(bus_gone, between_two_adapter_lookups_ends_with_one)
{
    daemon->set_default_adapter_missing();
    start({passkey});
    ASSERT_TRUE(agent->wait_for_err("Waiting for adapter...\n", wait_limit));
    bus.stop();
    EXPECT_EQ(exit_status(), 1);
    const std::string attempt = "Can't get default adapter\nNo such adapter\nWaiting for adapter...\n";
    std::string expected;
    // How often the agent retried before the stop depends on timing, so the expected text is built
    // from the lookups the daemon recorded: two calls give two blocks. The lookup that failed on
    // the dead bus did not reach the daemon and adds the last lines.
    for (std::size_t i = 0; i < daemon->calls("DefaultAdapter").size(); ++i)
        expected += attempt;
    EXPECT_EQ(agent->err(), expected + "Can't get default adapter\n" + disconnected);
    EXPECT_EQ(agent->out(), "");
}

TEST_F(bus_gone, during_an_adapter_lookup_ends_with_one)
{
    // The lookup stays unanswered, so it is certain to be in progress when the bus is stopped.
    daemon->set_response("DefaultAdapter", response::hold());
    start({passkey});
    ASSERT_TRUE(daemon->wait_for_call("DefaultAdapter", wait_limit));
    bus.stop();
    EXPECT_EQ(exit_status(), 1);
    EXPECT_EQ(agent->err(), std::string("Can't get default adapter\n") + disconnected);
    EXPECT_EQ(agent->out(), "");
}

// What the launcher leaves on a standard stream.
enum class stream_state { closed, reader_gone, full_device, full_non_blocking_pipe };

struct stream_case {
    const char* name;
    std::map<int, stream_state> streams;
    // Standard error is the journal's stream, named by $JOURNAL_STREAM: the
    // row's, or else a pipe that stands for the journal.
    bool journal = false;
};

// A pipe already full whose reader never reads: the next write blocks, or
// fails at once when the pipe is left non-blocking.
void fill_pipe(unique_fd& read_end, unique_fd& write_end, bool left_non_blocking = false)
{
    testbed::make_pipe(read_end, write_end);
    ::fcntl(write_end.get(), F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(write_end.get(), block.data(), block.size()) > 0) {
    }
    if (!left_non_blocking)
        ::fcntl(write_end.get(), F_SETFL, 0);
}

// Where `what` says what the child gets as this standard stream.
int& descriptor_of(testbed::command& what, int stream)
{
    switch (stream) {
    case STDIN_FILENO:
        return what.in_fd;
    case STDOUT_FILENO:
        return what.out_fd;
    default:
        return what.err_fd;
    }
}

// The descriptors a child gets for one row, held open until the child has
// started.
class hostile_streams {
public:
    explicit hostile_streams(const stream_case& c)
    {
        for (const auto& [stream, state] : c.streams)
            descriptors_[stream] = descriptor_for(state);
    }
    // Not copyable: descriptors_ holds plain numbers that stay valid for as long as held_ owns
    // them.
    hostile_streams(const hostile_streams&) = delete;
    hostile_streams& operator=(const hostile_streams&) = delete;

    // `what`, with the row's streams in place of its own.
    testbed::command applied_to(testbed::command what) const
    {
        for (const auto& [stream, descriptor] : descriptors_)
            descriptor_of(what, stream) = descriptor;
        return what;
    }

private:
    int descriptor_for(stream_state state)
    {
        switch (state) {
        case stream_state::closed:
            return testbed::command::closed;
        case stream_state::reader_gone: {
            unique_fd read_end;
            testbed::make_pipe(read_end, held_.emplace_back());
            return held_.back().get();
        }
        case stream_state::full_device:
            held_.emplace_back(::open("/dev/full", O_WRONLY | O_CLOEXEC));
            if (held_.back().get() < 0)
                throw std::runtime_error("cannot open /dev/full");
            return held_.back().get();
        case stream_state::full_non_blocking_pipe: {
            unique_fd& read_end = held_.emplace_back();
            fill_pipe(read_end, held_.emplace_back(), true);
            return held_.back().get();
        }
        }
        return testbed::command::closed;
    }

    std::map<int, int> descriptors_;
    // Owns what descriptors_ refers to. Its destruction closes the test's copies; a child that has
    // started keeps its own.
    std::list<unique_fd> held_;
};

// GoogleTest finds this by name and prints the row's name in failures instead of the bytes of the
// struct.
void PrintTo(const stream_case& c, std::ostream* out)
{
    *out << c.name;
}

bool is_captured(const stream_case& c, int stream)
{
    return c.streams.count(stream) == 0;
}

class standard_streams : public agent_fixture, public ::testing::WithParamInterface<stream_case> {
protected:
    // The agent's command with the row's streams; in journal mode standard
    // error is named by $JOURNAL_STREAM, and goes to `journal` unless the row
    // gives it a stream of its own.
    static testbed::command for_row(const stream_case& c, const hostile_streams& streams,
                                    harness::journal_pipe& journal, testbed::command what)
    {
        what = streams.applied_to(std::move(what));
        if (!c.journal)
            return what;
        if (is_captured(c, STDERR_FILENO))
            what.err_fd = journal.agent_end();
        what.environment["JOURNAL_STREAM"] = harness::journal_stream_of(what.err_fd);
        return what;
    }

    // What reached standard error, captured or in the journal.
    static std::string written_to_err(const stream_case& c, testbed::child_process& process,
                                      harness::journal_pipe& journal)
    {
        if (!c.journal || !is_captured(c, STDERR_FILENO))
            return process.err();
        journal.close_test_end();
        return journal.read_all();
    }

    // What must have reached it: nothing when the row gave it a stream that
    // loses it, else the text, marked in the journal.
    static std::string expected_err(const stream_case& c, const std::string& text, const std::string& marked)
    {
        if (!is_captured(c, STDERR_FILENO))
            return "";
        return c.journal ? marked : text;
    }
};

// A whole session that writes to both streams, then the two runs that write
// before there is a connection: the help text and a bus that is not there.
TEST_P(standard_streams, cost_at_most_their_lines)
{
    const stream_case& c = GetParam();
    harness::journal_pipe journal;
    {
        const hostile_streams streams(c);
        start(for_row(c, streams, journal, harness::agent_command({passkey}, bus.address())));
    }
    wait_announced();

    const auto pincode = call_agent("RequestPinCode", {value::object_path(device_path)});
    EXPECT_EQ(pincode.sender, agent_name);
    EXPECT_EQ(pincode.args, (std::vector<value>{value::string(passkey)}));
    const auto unreadable = call_agent("RequestPasskey", {value::string(device_path)});
    EXPECT_EQ(unreadable.sender, agent_name);
    EXPECT_EQ(unreadable.error_name, DBUS_ERROR_UNKNOWN_METHOD);
    const auto confirmation = call_agent("RequestConfirmation", {value::object_path(device_path), value::uint32(42)});
    EXPECT_EQ(confirmation.sender, agent_name);
    EXPECT_FALSE(confirmation.is_error) << confirmation.error_name;
    agent->send_signal(SIGTERM);
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(daemon->calls("UnregisterAgent").size(), 1U);
    const std::string out = std::string("Pincode request for device ") + device_path +
                            "\nConfirmation request of 42 for device " + device_path + "\n";
    EXPECT_EQ(agent->out(), is_captured(c, STDOUT_FILENO) ? out : "");
    EXPECT_EQ(written_to_err(c, *agent, journal), expected_err(c, "Invalid arguments for RequestPasskey method",
                                                               "<4>Invalid arguments for RequestPasskey method\n"));

    const struct {
        std::vector<std::string> args;
        const char* bus_address;
        int status;
        std::string out;
        std::string err;
        std::string journal;
    } runs[] = {
        {{"--help"}, dead_bus, 0, usage_text, "", ""},
        {{passkey}, dead_bus, 1, "", no_bus, std::string("<3>") + no_bus + "\n"},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.args.front());
        harness::journal_pipe own_journal;
        const hostile_streams streams(c);
        testbed::child_process own(for_row(c, streams, own_journal, harness::agent_command(run.args, run.bus_address)));
        const exit_result result = agent_test::wait_exit(own);
        EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
        EXPECT_EQ(result.status, run.status);
        EXPECT_EQ(own.out(), is_captured(c, STDOUT_FILENO) ? run.out : "");
        EXPECT_EQ(written_to_err(c, own, own_journal), expected_err(c, run.err, run.journal));
    }
}

// A stream that was closed is taken up by /dev/null, and nothing else is
// left open: 0 to 2 and the bus socket.
TEST_P(standard_streams, leave_the_agent_its_three_streams_and_bus_socket)
{
    if (harness::agent_runs_under_prefix())
        GTEST_SKIP() << "the emulator or valgrind holds descriptors of its own";
    const stream_case& c = GetParam();
    harness::journal_pipe journal;
    {
        const hostile_streams streams(c);
        start(for_row(c, streams, journal, harness::agent_command({passkey}, bus.address())));
    }
    wait_announced();
    const std::map<int, std::string> descriptors = agent->open_descriptors();
    std::vector<int> numbers;
    for (const auto& [number, target] : descriptors)
        numbers.push_back(number);
    ASSERT_EQ(numbers, (std::vector<int>{0, 1, 2, 3})) << ::testing::PrintToString(descriptors);
    EXPECT_EQ(descriptors.at(3).rfind("socket:", 0), 0U) << descriptors.at(3);
    for (const auto& [stream, state] : c.streams) {
        if (state == stream_state::closed) {
            EXPECT_EQ(descriptors.at(stream), "/dev/null") << "stream " << stream;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, standard_streams,
    ::testing::Values(
        stream_case{"stdin_closed", {{STDIN_FILENO, stream_state::closed}}},
        stream_case{"stdout_closed", {{STDOUT_FILENO, stream_state::closed}}},
        stream_case{"stderr_closed", {{STDERR_FILENO, stream_state::closed}}},
        stream_case{"all_three_closed",
                    {{STDIN_FILENO, stream_state::closed},
                     {STDOUT_FILENO, stream_state::closed},
                     {STDERR_FILENO, stream_state::closed}}},
        stream_case{"stdout_reader_gone", {{STDOUT_FILENO, stream_state::reader_gone}}},
        stream_case{"stderr_reader_gone", {{STDERR_FILENO, stream_state::reader_gone}}},
        stream_case{"stdout_full_device", {{STDOUT_FILENO, stream_state::full_device}}},
        stream_case{"stderr_full_device", {{STDERR_FILENO, stream_state::full_device}}},
        stream_case{"stdout_full_non_blocking_pipe", {{STDOUT_FILENO, stream_state::full_non_blocking_pipe}}},
        stream_case{"stderr_full_non_blocking_pipe", {{STDERR_FILENO, stream_state::full_non_blocking_pipe}}},
        // The marks survive a closed stream, and a journal that
        // is gone or cannot take more costs the line, never a
        // loop that tries again.
        stream_case{"journal_with_stdin_closed", {{STDIN_FILENO, stream_state::closed}}, true},
        stream_case{"journal_with_stdout_closed", {{STDOUT_FILENO, stream_state::closed}}, true},
        stream_case{"journal_reader_gone", {{STDERR_FILENO, stream_state::reader_gone}}, true},
        stream_case{"journal_full_device", {{STDERR_FILENO, stream_state::full_device}}, true},
        stream_case{"journal_full_non_blocking_pipe", {{STDERR_FILENO, stream_state::full_non_blocking_pipe}}, true}),
    harness::case_name{});

class stuck_reader : public agent_fixture {};

TEST_F(stuck_reader, holds_a_request_until_a_termination_signal_ends_the_run)
{
    const struct {
        std::vector<std::string> agent_args;
        const char* member;
        std::vector<value> args;
        int stream;
        bool answered;
        // The stream is the journal's, named by $JOURNAL_STREAM.
        bool journal = false;
    } cases[] = {
        {{passkey}, "RequestPinCode", {value::object_path(device_path)}, STDOUT_FILENO, true},
        {{"-d", "30", passkey}, "RequestPinCode", {value::object_path(device_path)}, STDOUT_FILENO, true},
        {{passkey}, "RequestPasskey", {value::string(device_path)}, STDERR_FILENO, false},
        {{passkey}, "RequestPasskey", {value::string(device_path)}, STDERR_FILENO, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member) + (c.journal ? " to the journal" : ""));
        unique_fd read_end, write_end;
        fill_pipe(read_end, write_end);
        testbed::command what = harness::agent_command(c.agent_args, bus.address());
        descriptor_of(what, c.stream) = write_end.get();
        if (c.journal)
            what.environment["JOURNAL_STREAM"] = harness::journal_stream_of(write_end.get());
        start(std::move(what));
        write_end.reset();
        wait_announced();

        auto reply = call_agent_async(c.member, c.args);
        EXPECT_EQ(reply.wait_for(500ms), std::future_status::timeout);
        const auto signalled = std::chrono::steady_clock::now();
        agent->send_signal(SIGTERM);
        ASSERT_EQ(reply.wait_for(wait_limit), std::future_status::ready);
        const auto answer = reply.get();
        EXPECT_EQ(answer.sender, agent_name);
        EXPECT_EQ(answer.is_error, !c.answered) << answer.error_name;
        const exit_result result = wait_exit(wait_limit, "a stuck reader kept the agent from ending");
        EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
        EXPECT_EQ(result.status, 0);
        EXPECT_LT(seconds_between(signalled, std::chrono::steady_clock::now()), 10.0);
    }
    EXPECT_EQ(daemon->calls("UnregisterAgent").size(), std::size(cases));
}

// How the launcher left a termination signal.
enum class launcher_signal { blocked, ignored };

struct signal_case {
    const char* name;
    int signal_number;
    launcher_signal state;
};

void PrintTo(const signal_case& c, std::ostream* out)
{
    *out << c.name;
}

class inherited_signal : public agent_fixture, public ::testing::WithParamInterface<signal_case> {
protected:
    // Starts the agent the way a launcher would have left the signal: the
    // mask of this thread and the dispositions of this process pass to it.
    void start_as_launcher(const signal_case& c)
    {
        testbed::command what = harness::agent_command({passkey}, bus.address());
        // Turns off the reset of signals in the child, which would hide what the launcher left.
        what.inherit_signals = true;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, c.signal_number);
        // Each of the two saved values is filled in by one branch and read back by the matching
        // branch after the start.
        sigset_t saved_mask;
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction saved_action = {};
        if (c.state == launcher_signal::blocked)
            pthread_sigmask(SIG_BLOCK, &one, &saved_mask);
        else
            sigaction(c.signal_number, &ignore, &saved_action);
        // Started between the change and its undoing: the child copies mask and dispositions at
        // fork, and this process gets its own back right away.
        start(std::move(what));
        if (c.state == launcher_signal::blocked)
            pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
        else
            sigaction(c.signal_number, &saved_action, nullptr);
    }
};

// A blocked signal has to be unblocked and an ignored one needs a handler; if the agent did
// neither, the signal would have no effect and the wait would reach its limit.
TEST_P(inherited_signal, still_ends_the_run_with_unregistration)
{
    const signal_case& c = GetParam();
    start_as_launcher(c);
    wait_announced();
    agent->send_signal(c.signal_number);
    const exit_result result = wait_exit(wait_limit, "the signal did not end the run");
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(daemon->calls("UnregisterAgent").size(), 1U);
    EXPECT_EQ(agent->out(), "");
    EXPECT_EQ(agent->err(), "");
}

// Before its handlers are installed the signal has its default action,
// whatever the launcher left: the adapter wait ends at once, and nothing is
// registered.
TEST_P(inherited_signal, ends_the_adapter_wait_by_its_default_action)
{
    const signal_case& c = GetParam();
    daemon->set_default_adapter_missing();
    start_as_launcher(c);
    // The message shows that the agent has come to the adapter wait, so the signal cannot arrive
    // during program start.
    ASSERT_TRUE(agent->wait_for_err("Waiting for adapter...\n", wait_limit));
    agent->send_signal(c.signal_number);
    const exit_result result = wait_exit(wait_limit, "the signal did not end the adapter wait");
    EXPECT_FALSE(result.exited) << "exited with status " << result.status;
    EXPECT_EQ(result.signal, c.signal_number);
    EXPECT_TRUE(daemon->calls("RegisterAgent").empty());
    EXPECT_EQ(agent->out(), "");
}

INSTANTIATE_TEST_SUITE_P(table, inherited_signal,
                         ::testing::Values(signal_case{"term_blocked", SIGTERM, launcher_signal::blocked},
                                           signal_case{"int_blocked", SIGINT, launcher_signal::blocked},
                                           signal_case{"term_ignored", SIGTERM, launcher_signal::ignored},
                                           signal_case{"int_ignored", SIGINT, launcher_signal::ignored}),
                         harness::case_name{});

// A socket that takes connections but is no bus.
class bogus_bus {
public:
    // hang_up closes each connection at once, silent keeps it open without a word, and nonsense
    // sends an HTTP reply and then keeps it open too.
    enum class manner { hang_up, silent, nonsense };

    bogus_bus(const std::string& directory, manner how) : path_(directory + "/bogus_bus_socket"), how_(how)
    {
        // Non-blocking, so that accept4 cannot hang when a client gives up between poll and
        // accept.
        listener_ = unique_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // sun_path holds 108 bytes on Linux and one is for the final null, so 107 characters fit.
        // The check comes before the copy that relies on it.
        if (path_.size() >= sizeof address.sun_path)
            throw std::runtime_error("socket path too long: " + path_);
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        if (listener_.get() < 0 ||
            ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 8) != 0)
            throw std::runtime_error("cannot listen on " + path_);
        testbed::make_pipe(wake_read_, wake_write_);
        // Last step: the thread uses the listener and the wake pipe, so both must be ready.
        server_ = std::thread([this] { serve(); });
    }
    // The byte on the pipe wakes the thread from its endless poll. It is joined before the members
    // go, since it uses the listener, the pipe and the counter.
    ~bogus_bus()
    {
        const char stop = 0;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_write_.get(), &stop, 1);
        server_.join();
    }
    bogus_bus(const bogus_bus&) = delete;
    bogus_bus& operator=(const bogus_bus&) = delete;

    std::string address() const { return "unix:path=" + path_; }
    int connections() const noexcept { return connections_; }

private:
    void serve()
    {
        // Held open until the end, so that the peer sees no hang-up.
        std::list<unique_fd> peers;
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents != 0)
                return;
            if ((fds[0].revents & POLLIN) == 0)
                continue;
            sockaddr_un peer_address = {};
            socklen_t address_size = sizeof peer_address;
            unique_fd& peer = peers.emplace_back(
                ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer_address), &address_size, SOCK_CLOEXEC));
            if (peer.get() < 0)
                continue;
            // Counted after a successful accept, so the test can tell that the agent really got
            // this far.
            ++connections_;
            if (how_ == manner::hang_up) {
                peer.reset();
            } else if (how_ == manner::nonsense) {
                constexpr char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
                [[maybe_unused]] const ssize_t ignored = ::write(peer.get(), answer, sizeof answer - 1);
            }
        }
    }

    std::string path_;
    manner how_;
    unique_fd listener_;
    unique_fd wake_read_, wake_write_;
    // Atomic because the server thread counts while the test thread reads.
    std::atomic<int> connections_{0};
    std::thread server_;
};

// Where DBUS_SYSTEM_BUS_ADDRESS leads.
enum class bus_address { regular_file, garbage, hanging_up, silent, nonsense };

// What the launcher blocks as well.
enum class launcher_mask { nothing, alarm, every_signal };

struct address_case {
    const char* name;
    bus_address where;
    launcher_mask blocked;
    // Standard error is the journal's stream, named by $JOURNAL_STREAM.
    bool journal = false;
};

void PrintTo(const address_case& c, std::ostream* out)
{
    *out << c.name;
}

class bad_bus_address : public ::testing::TestWithParam<address_case> {
protected:
    // Declared before peer and thus destroyed after it: the server stops before the directory with
    // its socket is removed.
    testbed::scratch_directory directory{"agent_hostile"};
    std::unique_ptr<bogus_bus> peer;

    std::string address_for(bus_address where)
    {
        switch (where) {
        case bus_address::regular_file: {
            const std::string path = directory.path() + "/regular_file";
            std::ofstream(path) << "not a socket\n";
            return "unix:path=" + path;
        }
        case bus_address::garbage:
            return "no bus: at all";
        case bus_address::hanging_up:
            peer = std::make_unique<bogus_bus>(directory.path(), bogus_bus::manner::hang_up);
            break;
        case bus_address::silent:
            peer = std::make_unique<bogus_bus>(directory.path(), bogus_bus::manner::silent);
            break;
        case bus_address::nonsense:
            peer = std::make_unique<bogus_bus>(directory.path(), bogus_bus::manner::nonsense);
            break;
        }
        // peer is set here: the two cases without one have returned above.
        return peer->address();
    }
};

// The bus library's default reply timeout, which bounds the handshake too.
constexpr double handshake_limit_seconds = 25.0;

TEST_P(bad_bus_address, ends_with_the_bus_diagnostic_and_status_one)
{
    const address_case& c = GetParam();
    const std::string address = address_for(c.where);
    const bool waits_out_the_limit = c.where == bus_address::silent || c.where == bus_address::nonsense;
    testbed::command what = harness::agent_command({passkey}, address);
    harness::journal_pipe journal;
    if (c.journal) {
        what.err_fd = journal.agent_end();
        what.environment["JOURNAL_STREAM"] = journal.journal_stream();
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    if (c.blocked == launcher_mask::alarm)
        sigaddset(&blocked, SIGALRM);
    else if (c.blocked == launcher_mask::every_signal)
        sigfillset(&blocked);
    sigset_t saved_mask;
    what.inherit_signals = c.blocked != launcher_mask::nothing;
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask);
    const auto started = std::chrono::steady_clock::now();
    testbed::child_process agent(std::move(what));
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    journal.close_test_end();

    // The limit, then room for an emulator or valgrind.
    const exit_result result =
        wait_exit(agent, waits_out_the_limit ? 60s : wait_limit, "the agent did not stop waiting for the bus");
    const double elapsed = seconds_between(started, std::chrono::steady_clock::now());
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(agent.out(), "");
    if (c.journal) {
        EXPECT_EQ(journal.read_all(), std::string("<3>") + no_bus + "\n");
    } else {
        EXPECT_EQ(agent.err(), no_bus);
    }
    if (peer) {
        EXPECT_GE(peer->connections(), 1);
    }
    if (waits_out_the_limit) {
        EXPECT_GE(elapsed, handshake_limit_seconds - 0.5);
        EXPECT_LT(elapsed, 60.0);
    } else {
        EXPECT_LT(elapsed, 10.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    at_once, bad_bus_address,
    ::testing::Values(address_case{"regular_file", bus_address::regular_file, launcher_mask::nothing},
                      address_case{"garbage", bus_address::garbage, launcher_mask::nothing},
                      address_case{"socket_that_hangs_up", bus_address::hanging_up, launcher_mask::nothing}),
    harness::case_name{});

// Labelled slow: each waits out the handshake limit.
INSTANTIATE_TEST_SUITE_P(
    after_handshake_limit, bad_bus_address,
    ::testing::Values(address_case{"socket_that_never_speaks", bus_address::silent, launcher_mask::nothing},
                      address_case{"socket_that_speaks_nonsense", bus_address::nonsense, launcher_mask::nothing},
                      address_case{"never_speaks_with_alarm_blocked", bus_address::silent, launcher_mask::alarm},
                      address_case{"never_speaks_with_every_signal_blocked", bus_address::silent,
                                   launcher_mask::every_signal},
                      address_case{"never_speaks_into_the_journal", bus_address::silent, launcher_mask::nothing, true}),
    harness::case_name{});

// What a watchdog of the launcher's leaves: an alarm pending, and SIGALRM
// at its default action or ignored. perl, which Debian always has, plays the
// launcher.
testbed::command under_launcher_alarm(testbed::command what, unsigned seconds, bool alarm_ignored)
{
    // perl takes two arguments off the list: the first, "1" or "0", decides whether SIGALRM is
    // ignored, the second sets the alarm. For 8 seconds and no ignoring the command becomes perl,
    // -e, the script, 0, 8 and then the agent's own. Both the pending alarm and an ignored
    // disposition survive exec, so the agent inherits them.
    const std::vector<std::string> launcher{
        "perl", "-e", "$SIG{ALRM} = 'IGNORE' if shift; alarm shift; exec @ARGV or die \"cannot run $ARGV[0]: $!\\n\"",
        alarm_ignored ? "1" : "0", std::to_string(seconds)};
    what.argv.insert(what.argv.begin(), launcher.begin(), launcher.end());
    return what;
}

struct alarm_case {
    const char* name;
    // The bus handshake never ends: a socket that never speaks.
    bool silent_bus;
    bool alarm_ignored;
};

void PrintTo(const alarm_case& c, std::ostream* out)
{
    *out << c.name;
}

class launcher_alarm : public agent_fixture, public ::testing::WithParamInterface<alarm_case> {
protected:
    testbed::scratch_directory directory{"agent_hostile"};
};

// Long enough for valgrind to get the agent registered first.
constexpr unsigned launcher_alarm_seconds = 8;

// The agent's bound on the handshake leaves the launcher's alarm pending
// with the time it has left, and SIGALRM as the launcher set it: the alarm
// fires as the launcher meant, during the handshake or after it, and an
// ignored one leaves the bound to end a silent handshake.
TEST_P(launcher_alarm, fires_as_the_launcher_meant)
{
    const alarm_case& c = GetParam();
    // Lives until the end of the test, so the socket stays open for as long as the agent runs.
    std::unique_ptr<bogus_bus> silent;
    if (c.silent_bus)
        silent = std::make_unique<bogus_bus>(directory.path(), bogus_bus::manner::silent);
    const auto started = std::chrono::steady_clock::now();
    start(under_launcher_alarm(harness::agent_command({passkey}, silent ? silent->address() : bus.address()),
                               launcher_alarm_seconds, c.alarm_ignored));
    const exit_result result = wait_exit(60s, "the agent did not end");
    const double elapsed = seconds_between(started, std::chrono::steady_clock::now());
    // The ignored row has a silent bus, so the agent's own limit ends it: status 1 after at least
    // 24.5 s, well past the launcher's 8 s.
    if (c.alarm_ignored) {
        EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(agent->err(), no_bus);
        EXPECT_GE(elapsed, handshake_limit_seconds - 0.5);
    } else {
        // An agent that had dropped the pending alarm would outlive it, one that had caught it
        // would exit with a status, and one that had shortened it would end before 7.5 s.
        EXPECT_FALSE(result.exited) << "exited with status " << result.status << "; stderr: " << agent->err();
        EXPECT_EQ(result.signal, SIGALRM);
        EXPECT_GE(elapsed, launcher_alarm_seconds - 0.5);
        EXPECT_EQ(agent->err(), "");
    }
    // On a silent bus the agent does not get as far as registering; on the real one the alarm has
    // to come after exactly one registration.
    EXPECT_EQ(daemon->calls("RegisterAgent").size(), c.silent_bus ? 0U : 1U);
    EXPECT_EQ(agent->out(), "");
}

INSTANTIATE_TEST_SUITE_P(at_once, launcher_alarm,
                         ::testing::Values(alarm_case{"due_during_the_handshake", true, false},
                                           alarm_case{"due_once_registered", false, false}),
                         harness::case_name{});

// Labelled slow: it waits out the handshake limit.
INSTANTIATE_TEST_SUITE_P(after_handshake_limit, launcher_alarm,
                         ::testing::Values(alarm_case{"ignored_during_the_handshake", true, true}),
                         harness::case_name{});

// How the launcher left SIGRTMIN, the signal of the handshake's own timer.
enum class launcher_rtmin { at_default, ignored, blocked, blocked_and_queued };

struct rtmin_case {
    const char* name;
    launcher_rtmin state;
    // Sent once the agent is on the bus, SIGRTMIN ends it.
    bool ends_the_run;
};

void PrintTo(const rtmin_case& c, std::ostream* out)
{
    *out << c.name;
}

class handshake_signal : public agent_fixture, public ::testing::WithParamInterface<rtmin_case> {};

// Only the handshake's own timer ends the handshake: a SIGRTMIN from anywhere
// else, such as one queued at exec (perl plays the launcher that queues it),
// changes nothing. Once the agent is on the bus SIGRTMIN has the action that
// the launcher left, and what the launcher blocked is blocked again.
TEST_P(handshake_signal, is_the_launchers_again_once_on_the_bus)
{
    if (harness::agent_runs_under_emulator())
        GTEST_SKIP() << "the emulator gives the agent another signal for the host's SIGRTMIN";
    const rtmin_case& c = GetParam();
    const int rtmin = SIGRTMIN;
    const bool blocked = c.state == launcher_rtmin::blocked || c.state == launcher_rtmin::blocked_and_queued;
    testbed::command what = harness::agent_command({passkey}, bus.address());
    if (c.state == launcher_rtmin::blocked_and_queued) {
        const std::vector<std::string> launcher{
            "perl", "-e", "kill shift, $$; exec @ARGV or die \"cannot run $ARGV[0]: $!\\n\"", std::to_string(rtmin)};
        what.argv.insert(what.argv.begin(), launcher.begin(), launcher.end());
    }
    what.inherit_signals = true;
    sigset_t launcher_mask;
    sigemptyset(&launcher_mask);
    if (blocked) {
        sigaddset(&launcher_mask, rtmin);
        sigaddset(&launcher_mask, SIGUSR1);
    }
    sigset_t saved_mask;
    pthread_sigmask(SIG_BLOCK, &launcher_mask, &saved_mask);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved_action = {};
    if (c.state == launcher_rtmin::ignored)
        sigaction(rtmin, &ignore, &saved_action);
    start(std::move(what));
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    if (c.state == launcher_rtmin::ignored)
        sigaction(rtmin, &saved_action, nullptr);

    wait_announced();
    agent->send_signal(rtmin);
    if (blocked)
        agent->send_signal(SIGUSR1);
    if (c.ends_the_run) {
        const exit_result result = wait_exit(wait_limit, "SIGRTMIN did not end the run");
        EXPECT_FALSE(result.exited) << "exited with status " << result.status;
        EXPECT_EQ(result.signal, rtmin);
    } else {
        expect_serving_silently();
        agent->send_signal(SIGTERM);
        EXPECT_EQ(exit_status(), 0);
        EXPECT_EQ(daemon->calls("UnregisterAgent").size(), 1U);
    }
    EXPECT_EQ(agent->err(), "");
}

INSTANTIATE_TEST_SUITE_P(table, handshake_signal,
                         ::testing::Values(rtmin_case{"at_default", launcher_rtmin::at_default, true},
                                           rtmin_case{"ignored", launcher_rtmin::ignored, false},
                                           rtmin_case{"blocked", launcher_rtmin::blocked, false},
                                           rtmin_case{"blocked_and_queued_at_exec", launcher_rtmin::blocked_and_queued,
                                                      false}),
                         harness::case_name{});

} // namespace
