// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// Faults and load on the real bus: the daemon killed outright at the worst
// moments, a long burst of mixed requests, and a storm of random calls.
#include "harness/agent_fixture.h"
#include "harness/case_name.h"

#include <csignal>
#include <deque>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <utility>

namespace {

using namespace agent_test;
using fake_vorra::reply;

// The second line is the bus's own error text, sent to a caller whose callee leaves before it
// replies. It shows up here when that error ends the outstanding pairing call.
constexpr char pairing_refused_by_departure[] =
    "Can't create paired device\nMessage recipient disconnected from message bus without replying\n";
constexpr char terminated[] = "Agent has been terminated\n";
// Below the bus's default limit of 128 pending replies per connection.
constexpr std::size_t calls_in_flight = 100;

// One way of losing the daemon. The agent's whole standard output and exit status are fixed, but
// its standard error only has to equal one of accepted_err, because in pairing mode either of two
// messages may end the run.
struct kill_case {
    const char* name;
    std::vector<std::string> args;
    const char* announced_by; // the call that tells the daemon about the agent
    const char* request;      // sent to the agent before the kill; none: nothing
    std::string out;
    int status;
    std::set<std::string> accepted_err;
};

const std::vector<kill_case>& kill_cases()
{
    // The delay of 3 in the arguments is tied to waiting_line(3) here and in the test, and to the
    // 2.9 second bound at the test's end, so these have to change together.
    static const std::vector<kill_case> cases{
        {"registration_mode_during_delay",
         {"-d", "3", passkey},
         "RegisterAgent",
         "RequestPinCode",
         progress_line("RequestPinCode", {value::object_path(device_path)}) + waiting_line(3),
         0,
         {terminated}},
        {"registration_mode_idle", {passkey}, "RegisterAgent", nullptr, "", 0, {terminated}},
        {"pairing_mode_during_delay",
         {"-d", "3", passkey, "00:11:22:33:44:55"},
         "CreatePairedDevice",
         "RequestPasskey",
         progress_line("RequestPasskey", {value::object_path(device_path)}) + waiting_line(3),
         1,
         {terminated, pairing_refused_by_departure}},
        {"pairing_outstanding",
         {passkey, "00:11:22:33:44:55"},
         "CreatePairedDevice",
         nullptr,
         "",
         1,
         {terminated, pairing_refused_by_departure}},
    };
    return cases;
}

// Runs the daemon as a separate process, which SIGKILL can end without taking the test along. The
// bus belongs to the fixture, so it outlives both the daemon and the agent, which are locals of
// the test body.
class daemon_killed : public ::testing::TestWithParam<kill_case> {
protected:
    testbed::private_bus bus;
};

TEST_P(daemon_killed, agent_ends_as_the_rules_say)
{
    const kill_case& c = GetParam();
    // The daemon program is told which call announces the agent and, when a second argument is
    // given, which request to send to it. Its output lines then mark how far it has got.
    std::vector<std::string> daemon_args{c.announced_by};
    if (c.request)
        daemon_args.emplace_back(c.request);
    testbed::child_process daemon(harness::program_command(FAULT_DAEMON, daemon_args, bus.address()));
    // The agent is started only once the daemon has said it is ready, so the two cannot race at
    // startup.
    ASSERT_TRUE(daemon.wait_for_out("ready\n", wait_limit)) << daemon.err();

    testbed::child_process agent(harness::agent_command(c.args, bus.address()));
    ASSERT_TRUE(daemon.wait_for_out(c.request ? "called\n" : "running\n", wait_limit)) << daemon.err() << agent.err();
    // The daemon's "called" line tells only about its own side. Waiting for the agent's line as
    // well proves that the agent has taken the request and begun its delay, so the kill falls
    // inside it.
    if (c.request) {
        ASSERT_TRUE(agent.wait_for_out(waiting_line(3), wait_limit)) << agent.err();
    }
    daemon.send_signal(SIGKILL);
    const exit_result daemon_end = wait_exit(daemon, wait_limit, "the killed daemon did not end");
    // Shows that the signal ended the daemon, and not an earlier exit of its own that would make
    // the case meaningless.
    EXPECT_FALSE(daemon_end.exited);
    EXPECT_EQ(daemon_end.signal, SIGKILL);

    const exit_result result = wait_exit(agent, wait_limit, "the agent did not end");
    ASSERT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(agent.out(), c.out);
    // The whole text is looked up in the set, so extra output, or both messages together, fails
    // the case.
    EXPECT_EQ(c.accepted_err.count(agent.err()), 1U) << agent.err();
    if (c.request) {
        // The kill came before the answer, and the agent still slept its
        // delay out.
        EXPECT_EQ(daemon.out(), "ready\nrunning\ncalled\n");
        // The clock starts when the test sees the line, slightly after the agent wrote it, so the
        // measured time can fall short of the real delay. The bound of 2.9 rather than 3 leaves
        // room for that.
        const double after_line =
            seconds_between(agent.first_out_time(waiting_line(3)), std::chrono::steady_clock::now());
        EXPECT_GE(after_line, 2.9);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, daemon_killed, ::testing::ValuesIn(kill_cases()), harness::case_name{});

// One request of the burst, with all that the agent must send back.
struct expected_call {
    std::string member;
    std::vector<value> args;
    // Empty for a method return without arguments, which is compared like any other answer.
    std::vector<value> answer;
};

// Builds the call for a kind from 0 to 5. Where a call has arguments, the index goes into them, so
// that a lost or swapped request changes the expected output: index 7 with kind 3 gives a path
// ending in "_7" and the string "uuid-7". The number 123456 has to match the passkey the agent is
// started with.
expected_call burst_call(std::size_t index, unsigned kind)
{
    const std::string device = std::string(device_path) + "_" + std::to_string(index);
    const auto number = static_cast<std::uint32_t>(index);
    switch (kind) {
    case 0:
        return {"RequestPinCode", {value::object_path(device)}, {value::string(passkey)}};
    case 1:
        return {"RequestPasskey", {value::object_path(device)}, {value::uint32(123456)}};
    case 2:
        return {"RequestConfirmation", {value::object_path(device), value::uint32(number)}, {}};
    case 3:
        return {"Authorize", {value::object_path(device), value::string("uuid-" + std::to_string(index))}, {}};
    case 4:
        return {"HeadsetConnRequest", {}, {value::boolean(true)}};
    default:
        return {"Cancel", {}, {}};
    }
}

class load : public agent_fixture {
protected:
    // Sends every call with at most calls_in_flight unanswered; check gets
    // each reply with its call's index, in the order of the calls.
    template <typename Make, typename Check> void pipeline(std::size_t calls, Make make_call, Check check)
    {
        // Calls in the order they were sent, oldest in front, each with the future of its reply.
        std::deque<std::pair<std::size_t, std::future<reply>>> pending;
        // Fills the window first, then alternates: with 10000 calls, 0 to 99 go out, the answer to
        // 0 is awaited, 100 goes out, and so on. Once the last call is sent, the second condition
        // keeps the loop going until the window is drained.
        for (std::size_t i = 0; i < calls || !pending.empty();) {
            if (i < calls && pending.size() < calls_in_flight) {
                pending.emplace_back(i, make_call(i));
                ++i;
                continue;
            }
            // A future can only be moved, and pop_front destroys the element, so the pair is moved
            // out first.
            auto [index, future] = std::move(pending.front());
            pending.pop_front();
            // Blocks until the oldest call is answered. Replies that overtake it wait in their own
            // futures, which is what keeps the checks in call order.
            check(index, future.get());
        }
    }
};

TEST_F(load, burst_of_mixed_requests_is_answered_in_full)
{
    constexpr std::size_t calls = 10000;
    constexpr unsigned seed = 7001;
    std::cout << "burst: " << calls << " calls, seed " << seed << "\n";
    start_running({passkey});
    // A fixed seed, printed above, so that a failure can be replayed.
    std::mt19937 random(seed); // NOLINT(cert-msc32-c,cert-msc51-cpp)
    // Prepared in full before the clock starts, so the measured time leaves out the generation.
    // The expected output is joined in call order, so the agent must also handle the calls in that
    // order.
    std::vector<expected_call> expected;
    std::string expected_out;
    for (std::size_t i = 0; i < calls; ++i) {
        expected.push_back(burst_call(i, std::uniform_int_distribution<unsigned>(0, 5)(random)));
        expected_out += progress_line(expected.back().member, expected.back().args);
    }

    std::size_t wrong = 0;
    const auto started = std::chrono::steady_clock::now();
    pipeline(
        calls, [&](std::size_t i) { return call_agent_async(expected[i].member, expected[i].args); },
        [&](std::size_t i, const reply& r) {
            const bool right = !r.is_error && r.sender == agent_name && r.args == expected[i].answer;
            // Wrong replies are all counted but only the first five are described; a seventh
            // raises the count to 7 silently, and the check after the pipeline still fails.
            if (!right && ++wrong <= 5)
                ADD_FAILURE() << "call " << i << " (" << expected[i].member << "): " << r.error_name << " "
                              << fake_vorra::to_string(r.args);
        });
    const double seconds = seconds_between(started, std::chrono::steady_clock::now());
    std::cout << "burst: " << calls << " calls answered in " << seconds << " s (" << calls / seconds << " calls/s)\n";

    EXPECT_EQ(wrong, 0U);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both texts, which cover 10000
    // calls.
    EXPECT_TRUE(out_after(0, expected_out) == expected_out) << "standard output differs";
    EXPECT_EQ(agent->err(), "");
    EXPECT_TRUE(agent->running());
}

// A call that may or may not fit the agent interface.
struct random_call {
    std::string path;
    // Empty for a call sent without an interface, which D-Bus allows for method calls.
    std::optional<std::string> interface;
    std::string member;
    std::vector<value> args;
};

// Produces a sequence that depends on the seed and on the order and bounds of the draws. Adding a
// table entry or moving a draw therefore gives different calls for the same seed.
class random_calls {
public:
    explicit random_calls(unsigned seed) : random_(seed) {}

    random_call next(const std::string& agent_path)
    {
        // Mixes real methods with near misses and foreign names. "Release" is deliberately not
        // among them in its proper spelling: it ends a run in registration mode, and the agent has
        // to survive the storm.
        static const std::vector<std::string> members{
            "RequestPinCode", "RequestPasskey", "RequestConfirmation", "Authorize",  "Cancel", "HeadsetConnRequest",
            "RequestPin",     "release",        "Frobnicate",          "Introspect", "Ping",   "GetMachineId"};
        // Repeated entries act as weights: the agent's interface is drawn two times in seven, and
        // its exact path below three times in five.
        static const std::vector<std::optional<std::string>> interfaces{std::string(agent_interface),
                                                                        std::string(agent_interface),
                                                                        std::nullopt,
                                                                        std::string("org.vorra.Agent1"),
                                                                        std::string(DBUS_INTERFACE_PEER),
                                                                        std::string(DBUS_INTERFACE_INTROSPECTABLE),
                                                                        std::string("org.example.Other")};
        // Not static like the tables above, since it depends on the argument; a static one would
        // keep the path of the first call.
        const std::vector<std::string> paths{agent_path, agent_path, agent_path, agent_path + "/child", "/"};
        // Braces guarantee evaluation from left to right, so path, interface and member are drawn
        // in a fixed order and a seed stays repeatable.
        random_call call{pick(paths), pick(interfaces), pick(members), {}};
        // Gives 0 to 3 arguments, whatever the chosen member expects.
        for (unsigned n = below(4); n > 0; --n)
            call.args.push_back(any_value());
        return call;
    }

private:
    // Yields 0 to bound - 1, so below(4) gives 0 to 3. The bound must be at least 1, because 0
    // would wrap round to the largest unsigned value.
    unsigned below(unsigned bound) { return std::uniform_int_distribution<unsigned>(0, bound - 1)(random_); }

    // The choices must not be empty. The result refers into the vector, so it has to be copied
    // before the vector goes.
    template <typename T> const T& pick(const std::vector<T>& choices)
    {
        return choices[below(static_cast<unsigned>(choices.size()))];
    }

    value any_value()
    {
        const std::uint32_t number = random_();
        switch (below(6)) {
        case 0:
            return value::string("text " + std::to_string(number));
        case 1:
            return value::object_path(std::string(device_path) + "_" + std::to_string(number));
        case 2:
            return value::uint32(number);
        case 3:
            return value::int32(static_cast<std::int32_t>(number));
        case 4:
            return value::boolean(number % 2 == 0);
        default:
            // Keeps the low eight bits, so 300 becomes 44.
            return value::byte(static_cast<std::uint8_t>(number));
        }
    }

    std::mt19937 random_;
};

// What the agent may write on standard error for calls it cannot read.
bool only_diagnostics(std::string err)
{
    // Cuts each known diagnostic out of the copy until none is found. Whatever remains, even a
    // single newline or a diagnostic about another method, makes the result false.
    for (const char* member : {"RequestPinCode", "RequestPasskey", "RequestConfirmation", "Authorize"}) {
        const std::string diagnostic = std::string("Invalid arguments for ") + member + " method";
        for (auto at = err.find(diagnostic); at != std::string::npos; at = err.find(diagnostic))
            err.erase(at, diagnostic.size());
    }
    return err.empty();
}

TEST_F(load, random_calls_each_get_one_reply_and_the_agent_still_serves)
{
    constexpr std::size_t calls = 10000;
    constexpr unsigned seed = 424242;
    std::cout << "random calls: " << calls << ", seed " << seed << "\n";
    start_running({passkey});
    random_calls generator(seed);
    std::vector<random_call> sent;
    for (std::size_t i = 0; i < calls; ++i)
        sent.push_back(generator.next(agent_path));

    std::size_t wrong = 0;
    // Tallies the outcomes for the printed summary only; which error a call gets is not judged,
    // just who sent it.
    std::map<std::string, std::size_t> kinds;
    pipeline(
        calls,
        [&](std::size_t i) {
            return daemon->call_async(agent_name, sent[i].path, sent[i].interface, sent[i].member, sent[i].args);
        },
        [&](std::size_t i, const reply& r) {
            ++kinds[r.is_error ? r.error_name : "method return"];
            // From the agent's process (its code or its library), not the
            // bus or a local timeout.
            if (r.sender != agent_name && ++wrong <= 5)
                ADD_FAILURE() << "call " << i << " (" << sent[i].interface.value_or("-") << "." << sent[i].member
                              << " on " << sent[i].path << "): " << r.error_name << " " << r.error_text;
        });
    EXPECT_EQ(wrong, 0U);
    for (const auto& [kind, count] : kinds)
        std::cout << "random calls: " << count << " answered with " << kind << "\n";

    // A well-formed call after the storm shows that the agent still gives the right answer and is
    // not merely alive.
    const auto good = call_agent("RequestPinCode", {value::object_path(device_path)});
    EXPECT_FALSE(good.is_error) << good.error_name;
    EXPECT_EQ(good.args, (std::vector<value>{value::string(passkey)}));
    EXPECT_TRUE(agent->running());
    EXPECT_TRUE(only_diagnostics(agent->err())) << agent->err().substr(0, 500);
}

} // namespace
