// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The agent object as the daemon sees it: every request, its reply and its
// type, its lines, reject mode, the answer delay and the sender check.
#include "harness/agent_fixture.h"
#include "harness/case_name.h"

#include <csignal>
#include <future>
#include <stdexcept>
#include <string>

namespace {

using namespace agent_test;
using fake_vorra::response;

// The error name tells who answered: libdbus itself replies UnknownMethod to a method call that no
// handler took, while AccessDenied is what the agent gives a caller that does not own the daemon's
// name.
constexpr char unknown_method[] = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr char access_denied[] = "org.freedesktop.DBus.Error.AccessDenied";
// Compared along with the error name, because a bus can also answer AccessDenied when its policy
// stops a call; this text shows that the refusal is the agent's.
constexpr char only_the_daemon[] = "Only the Bluetooth daemon may call this agent";

// Takes the arguments by value, so the extra one goes onto a copy and the shared table keeps its
// rows as they are.
std::vector<value> with_extra(std::vector<value> args, bool extra)
{
    if (extra)
        args.push_back(value::string("extra"));
    return args;
}

// One request with the reply arguments expected for it; an empty `answer` means a successful reply
// that carries nothing. Release is not among the rows because it would end or change the run for
// the rows after it.
struct request_case {
    const char* member;
    std::vector<value> args;
    std::vector<value> answer;
    // True where -r turns the answer into a rejection; the other requests get their normal answer
    // even then.
    bool honours_reject;
    // True where -d holds the answer back. It is separate from honours_reject because Authorize
    // can be rejected but is not delayed.
    bool waits;

    // Built from the row's own arguments, without the extra one that a test may append, so the
    // agent has to print the same line in both cases.
    std::string line() const { return progress_line(member, args); }
};

const std::vector<request_case>& request_cases()
{
    // Built on the first call and shared by reference from then on. The confirmation number
    // 4294967295 is the largest uint32: a line that printed it through a signed 32-bit type would
    // show -1.
    static const std::vector<request_case> cases{
        {"RequestPinCode", {value::object_path(device_path)}, {value::string(passkey)}, true, true},
        {"RequestPasskey", {value::object_path(device_path)}, {value::uint32(123456)}, true, true},
        {"RequestConfirmation", {value::object_path(device_path), value::uint32(4294967295U)}, {}, true, true},
        {"Authorize",
         {value::object_path(device_path), value::string("0000110b-0000-1000-8000-00805f9b34fb")},
         {},
         true,
         false},
        {"HeadsetConnRequest", {}, {value::boolean(true)}, false, false},
        {"Cancel", {}, {}, false, false},
    };
    return cases;
}

// The arguments of a request that takes only the device.
std::vector<value> device_args()
{
    // The type matters as much as the text: the same path sent as a plain string counts as an
    // unreadable argument.
    return {value::object_path(device_path)};
}

// Each test gets its own bus and daemon. The fixture declares the bus first, the daemon next and
// the agent last, so they are destroyed in the opposite order and the agent goes while its bus
// still runs.
class agent_object : public agent_fixture {};

TEST_F(agent_object, answers_every_request_with_its_value_and_line)
{
    start_running({passkey});
    for (const bool extra : {false, true}) {
        for (const request_case& c : request_cases()) {
            SCOPED_TRACE(std::string(c.member) + (extra ? " with an extra argument" : ""));
            // Marks where the output stands before the call, so that the comparison below sees
            // this request's text and not the lines of earlier rows.
            const std::size_t out_before = agent->out().size();
            const auto reply = call_agent(c.member, with_extra(c.args, extra));
            EXPECT_FALSE(reply.is_error) << reply.error_name << ": " << reply.error_text;
            EXPECT_EQ(reply.args, c.answer);
            // The reply can arrive before the output has been read, so out_after waits for the
            // line. It returns everything past the mark, which makes the comparison fail on
            // surplus text too.
            EXPECT_EQ(out_after(out_before, c.line()), c.line());
        }
    }
    EXPECT_EQ(agent->err(), "");
}

TEST_F(agent_object, reject_mode_refuses_at_once_without_a_line)
{
    // Both options together: with a delay of 5 seconds, a reply in under 4 shows that a rejection
    // does not wait first.
    start_running({"-r", "-d", "5", passkey});
    for (const request_case& c : request_cases()) {
        SCOPED_TRACE(c.member);
        const std::size_t out_before = agent->out().size();
        const auto sent = std::chrono::steady_clock::now();
        const auto reply = call_agent(c.member, c.args);
        EXPECT_LT(seconds_between(sent, reply.received), 4.0);
        if (c.honours_reject) {
            EXPECT_TRUE(reply.is_error);
            EXPECT_EQ(reply.error_name, fake_vorra::rejected_error);
            EXPECT_EQ(reply.error_text, "");
            // The error carries one string argument, which is empty; an error without any argument
            // would have an empty signature instead.
            EXPECT_EQ(reply.signature, "s");
            EXPECT_EQ(agent->out().substr(out_before), "");
        } else {
            EXPECT_FALSE(reply.is_error) << reply.error_name;
            EXPECT_EQ(reply.args, c.answer);
            EXPECT_EQ(out_after(out_before, c.line()), c.line());
        }
    }
    EXPECT_EQ(agent->err(), "");
}

TEST_F(agent_object, delay_holds_secret_requests_only)
{
    start_running({"-d", "3", passkey});
    for (const request_case& c : request_cases()) {
        SCOPED_TRACE(c.member);
        const std::size_t out_before = agent->out().size();
        // The clock starts before the call goes out, so the measured time includes the whole delay
        // and the lower bound below cannot fail because of a slow start.
        const auto sent = std::chrono::steady_clock::now();
        const auto reply = call_agent(c.member, c.args);
        EXPECT_FALSE(reply.is_error) << reply.error_name;
        EXPECT_EQ(reply.args, c.answer);
        const double elapsed = seconds_between(sent, reply.received);
        // A delayed request prints its own line first and then the waiting line; the others print
        // their own line alone.
        const std::string expected = c.waits ? c.line() + waiting_line(3) : c.line();
        EXPECT_EQ(out_after(out_before, expected), expected);
        if (c.waits) {
            // A little under the 3 seconds asked for, to allow for timer and clock rounding. The
            // upper bound is wide for slow machines, and the 2.5 seconds below still lies under
            // the delay.
            EXPECT_GE(elapsed, 2.9);
            EXPECT_LT(elapsed, 20.0);
        } else {
            EXPECT_LT(elapsed, 2.5);
        }
    }
}

TEST_F(agent_object, waiting_line_is_out_before_the_delayed_reply)
{
    // The number ends at the first character that is not a digit, so "2abc" means 2 seconds.
    start_running({"--delay=2abc", passkey});
    auto reply = call_agent_async("RequestPinCode", device_args());
    ASSERT_TRUE(agent->wait_for_out(waiting_line(2), wait_limit));
    const auto line_seen = std::chrono::steady_clock::now();
    // A wait of zero only polls: the future must still be empty although the waiting line has been
    // seen, which rules out a line that is held in a buffer until the reply.
    EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
    const auto answer = reply.get();
    EXPECT_EQ(answer.args, (std::vector<value>{value::string(passkey)}));
    EXPECT_GT(answer.received, line_seen);
    // The wait left the signal mask as it found it.
    agent->send_signal(SIGTERM);
    // SIGTERM's default action would end the process by signal, which exit_status reports as a
    // failure. Status 0 and one unregistration show that the agent's own shutdown ran.
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(daemon->calls("UnregisterAgent").size(), 1U);
}

TEST_F(agent_object, no_delay_without_digits_zero_or_negative)
{
    // Each value gets a fresh agent. The last one is beyond the 32-bit range on the negative side
    // and must count as no delay, just like -3.
    for (const char* delay : {"abc", "0", "-3", "-99999999999"}) {
        SCOPED_TRACE(delay);
        start_running({"-d", delay, passkey});
        const auto sent = std::chrono::steady_clock::now();
        const auto reply = call_agent("RequestPasskey", device_args());
        EXPECT_LT(seconds_between(sent, reply.received), 1.5);
        EXPECT_EQ(reply.args, (std::vector<value>{value::uint32(123456)}));
        const std::string line = progress_line("RequestPasskey", device_args());
        agent->wait_for_out(line, wait_limit);
        // Compares the whole output, not a part of it, so a waiting line before or after the
        // request's line would fail the test.
        EXPECT_EQ(agent->out(), line);
        // Ends this agent before the next round replaces it with a new one.
        agent->send_signal(SIGTERM);
        EXPECT_EQ(exit_status(), 0);
    }
}

TEST_F(agent_object, huge_delay_saturates_and_a_signal_cuts_it_short)
{
    // 99999999999 does not fit in 32 bits. Saturated it becomes 2147483647, the number expected in
    // the waiting line; merely cut to its low 32 bits it would be 1215752191.
    start_running({"-d", "99999999999", passkey});
    auto reply = call_agent_async("RequestPinCode", device_args());
    ASSERT_TRUE(agent->wait_for_out(waiting_line(2147483647), wait_limit));
    agent->send_signal(SIGTERM);
    // A bounded wait comes before get(), which has no limit: if the signal did not end the delay,
    // the test fails here and does not hang.
    ASSERT_EQ(reply.wait_for(wait_limit), std::future_status::ready);
    EXPECT_EQ(reply.get().args, (std::vector<value>{value::string(passkey)}));
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(daemon->calls("UnregisterAgent").size(), 1U);
}

TEST_F(agent_object, signal_during_delay_sends_the_answer_then_shuts_down)
{
    start_running({"-d", "30", passkey});
    const auto sent = std::chrono::steady_clock::now();
    auto reply = call_agent_async("RequestPasskey", device_args());
    ASSERT_TRUE(agent->wait_for_out(waiting_line(30), wait_limit));
    agent->send_signal(SIGTERM);
    const auto answer = reply.get();
    EXPECT_EQ(answer.args, (std::vector<value>{value::uint32(123456)}));
    // Well under the 30 seconds asked for, so the signal must have ended the wait, yet the reply
    // still carries the passkey and not an error.
    EXPECT_LT(seconds_between(sent, answer.received), 20.0);
    EXPECT_EQ(exit_status(), 0);
    // The answer has to leave before the agent unregisters. Equal time stamps are accepted, since
    // the two can arrive within one clock tick.
    EXPECT_GE(required_call("UnregisterAgent").received, answer.received);
}

TEST_F(agent_object, requests_behind_one_delay_are_answered_in_turn)
{
    start_running({"-d", "1", passkey});
    const auto sent = std::chrono::steady_clock::now();
    // All three calls go out without waiting for a reply, so the later two queue up while the
    // first is being delayed.
    auto first = call_agent_async("RequestPinCode", device_args());
    auto second = call_agent_async("RequestPasskey", device_args());
    // Cancel has no delay of its own, but it waits its turn and does not cut the requests ahead of
    // it short.
    auto cancel = call_agent_async("Cancel");
    const auto first_reply = first.get();
    const auto second_reply = second.get();
    const auto cancel_reply = cancel.get();
    EXPECT_GE(seconds_between(sent, first_reply.received), 0.9);
    // The delays add up: the second request's second starts after the first has been answered, so
    // its reply comes about 2 seconds after `sent`.
    EXPECT_GE(seconds_between(sent, second_reply.received), 1.9);
    EXPECT_GE(cancel_reply.received, second_reply.received);
    // The order of the lines shows that no request is begun, or even printed, while an earlier one
    // is still waiting.
    const std::string lines = progress_line("RequestPinCode", device_args()) + waiting_line(1) +
                              progress_line("RequestPasskey", device_args()) + waiting_line(1) +
                              progress_line("Cancel");
    EXPECT_EQ(out_after(0, lines), lines);
}

TEST_F(agent_object, unreadable_arguments_are_reported_and_left_to_the_library)
{
    start_running({"-d", "5", passkey});
    // The rows cover a path sent as a string, no argument at all, a wrong first type, a missing
    // second argument and a second argument of the wrong type.
    const struct {
        const char* member;
        std::vector<value> args;
        const char* diagnostic;
    } cases[] = {
        {"RequestPinCode", {value::string(device_path)}, "Invalid arguments for RequestPinCode method"},
        {"RequestPinCode", {}, "Invalid arguments for RequestPinCode method"},
        {"RequestPasskey", {value::uint32(1)}, "Invalid arguments for RequestPasskey method"},
        {"RequestConfirmation", {value::object_path(device_path)}, "Invalid arguments for RequestConfirmation method"},
        {"RequestConfirmation",
         {value::object_path(device_path), value::string("123456")},
         "Invalid arguments for RequestConfirmation method"},
        {"Authorize", {value::object_path(device_path)}, "Invalid arguments for Authorize method"},
        {"Authorize", {value::string(device_path), value::string("uuid")}, "Invalid arguments for Authorize method"},
    };
    // Grows by one diagnostic per row, because standard error is compared as a whole from the
    // start of the run.
    std::string expected_err;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        const auto sent = std::chrono::steady_clock::now();
        const auto reply = call_agent(c.member, c.args);
        EXPECT_TRUE(reply.is_error);
        EXPECT_EQ(reply.error_name, unknown_method);
        // Below the 5 second delay: the arguments are checked before any waiting begins.
        EXPECT_LT(seconds_between(sent, reply.received), 4.0);
        expected_err += c.diagnostic;
        // No line end: each diagnostic runs on into the next.
        agent->wait_for_err(expected_err, wait_limit);
        EXPECT_EQ(agent->err(), expected_err);
    }
    EXPECT_EQ(agent->out(), "");
}

TEST_F(agent_object, calls_that_match_nothing_are_left_to_the_library)
{
    start_running({passkey});
    const auto pin = device_args();
    const auto other_member = daemon->call(agent_name, agent_path, std::string(agent_interface), "RequestPin", pin);
    // Uses Release on purpose: an agent that matched on the member alone would take this call and
    // end its run.
    const auto other_interface = daemon->call(agent_name, agent_path, std::string("org.vorra.Agent1"), "Release", {});
    const auto below =
        daemon->call(agent_name, agent_path + "/child", std::string(agent_interface), "RequestPinCode", pin);
    for (const auto& reply : {other_member, other_interface, below}) {
        EXPECT_TRUE(reply.is_error);
        EXPECT_EQ(reply.error_name, unknown_method);
    }
    // Signals with the interface and members of real requests, one addressed to the agent and one
    // without a destination. They must not be taken for method calls; a Release that was would end
    // the run.
    daemon->send_signal(agent_name, agent_path, agent_interface, "Release", {});
    daemon->send_signal(std::nullopt, agent_path, agent_interface, "RequestPinCode", pin);
    expect_serving_silently();
}

TEST_F(agent_object, call_without_interface_is_served_by_member)
{
    start_running({passkey});
    // D-Bus lets a method call leave out its interface, which std::nullopt does here. A missing
    // interface is accepted, whereas a wrong one is not.
    const auto reply = daemon->call(agent_name, agent_path, std::nullopt, "RequestPinCode", device_args());
    EXPECT_FALSE(reply.is_error) << reply.error_name;
    EXPECT_EQ(reply.args, (std::vector<value>{value::string(passkey)}));
    const std::string line = progress_line("RequestPinCode", device_args());
    EXPECT_EQ(out_after(0, line), line);
}

TEST_F(agent_object, pin_code_is_the_passkey_text_unchanged)
{
    // The "--" below ends the options, so that "-1234" is read as a passkey. The empty text is a
    // valid answer too, and the last row holds a character outside ASCII.
    for (const char* text : {"", "abc def", "-1234", "ü0000"}) {
        SCOPED_TRACE(text);
        start_running({"--", text});
        const auto reply = call_agent("RequestPinCode", device_args());
        EXPECT_EQ(reply.args, (std::vector<value>{value::string(text)}));
        agent->send_signal(SIGTERM);
        EXPECT_EQ(exit_status(), 0);
    }
}

// A passkey text and the uint32 that RequestPasskey must return for it; `name` labels the row in
// the test's name.
struct passkey_case {
    const char* name;
    const char* text;
    std::uint32_t number;
};

class passkey_conversion : public agent_fixture, public ::testing::WithParamInterface<passkey_case> {};

TEST_P(passkey_conversion, follows_strtoul_with_a_32_bit_result)
{
    start_running({"--", GetParam().text});
    const auto reply = call_agent("RequestPasskey", device_args());
    EXPECT_FALSE(reply.is_error) << reply.error_name;
    // "u" is D-Bus's type code for uint32. Text without digits also gets a normal reply, with the
    // value 0.
    EXPECT_EQ(reply.signature, "u");
    EXPECT_EQ(reply.args, (std::vector<value>{value::uint32(GetParam().number)}));
}

// Numbers are read in base ten, so "0x1F" stops at the x and gives 0. Magnitudes above 4294967295
// saturate, with or without a minus; smaller ones after a minus wrap, so " -5" gives 4294967296 -
// 5 = 4294967291. A 64-bit strtoul cut to 32 bits would give 0 for "4294967296" and "-4294967296",
// where the table asks for 4294967295.
INSTANTIATE_TEST_SUITE_P(
    table, passkey_conversion,
    ::testing::Values(passkey_case{"digits", "123456", 123456U}, passkey_case{"leading_blank", " \t\n42", 42U},
                      passkey_case{"leading_other_white_space", "\v\f\r42", 42U}, passkey_case{"plus_sign", "+17", 17U},
                      passkey_case{"text_after_digits", "99 bottles", 99U}, passkey_case{"no_digits", "abc", 0U},
                      passkey_case{"empty", "", 0U}, passkey_case{"hex_prefix_not_read", "0x1F", 0U},
                      passkey_case{"sign_alone", "+", 0U}, passkey_case{"leading_zeros", "007", 7U},
                      passkey_case{"largest_32_bit", "4294967295", 4294967295U},
                      passkey_case{"beyond_32_bits", "4294967296", 4294967295U},
                      passkey_case{"beyond_64_bits", "99999999999999999999999", 4294967295U},
                      passkey_case{"minus_one_wraps", "-1", 4294967295U},
                      passkey_case{"minus_after_blank_wraps", " -5", 4294967291U},
                      passkey_case{"minus_largest_32_bit_wraps_to_one", "-4294967295", 1U},
                      passkey_case{"minus_beyond_32_bits_saturates", "-4294967296", 4294967295U},
                      passkey_case{"minus_beyond_64_bits_saturates", "-99999999999999999999", 4294967295U}),
    harness::case_name{});

TEST_F(agent_object, release_in_registration_mode_ends_the_run_without_unregistering)
{
    start_running({passkey});
    // The surplus argument must not keep Release from being recognised.
    const auto reply = call_agent("Release", {value::string("ignored")});
    EXPECT_FALSE(reply.is_error) << reply.error_name;
    EXPECT_TRUE(reply.args.empty());
    // No signal is sent here: the release alone has to end the run, and with success.
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(agent->err(), "Agent has been released\n");
    EXPECT_EQ(agent->out(), "");
    // Checked after the exit, since an unregistration could come at any moment before it.
    EXPECT_TRUE(daemon->calls("UnregisterAgent").empty());
}

TEST_F(agent_object, release_in_pairing_mode_runs_on_until_the_pairing_reply)
{
    // Waits for CreatePairedDevice in place of RegisterAgent. The daemon keeps that call
    // unanswered, and it is the answer, not the release, that ends this run.
    start_pairing({"-r", passkey, "00:11:22:33:44:55"});
    const auto reply = call_agent("Release");
    EXPECT_FALSE(reply.is_error) << reply.error_name;
    // Sends a probe through the dispatch loop again, so the agent is known to be serving after the
    // release and not merely slow to exit.
    wait_running();
    EXPECT_TRUE(agent->running());
    agent->wait_for_err("Agent has been released\n", wait_limit);
    EXPECT_EQ(agent->err(), "Agent has been released\n");
    ASSERT_TRUE(daemon->answer_held("CreatePairedDevice", response::ok()));
    EXPECT_EQ(exit_status(), 0);
    // Compared once more after the exit, to show that the pairing's success added nothing to
    // standard error.
    EXPECT_EQ(agent->err(), "Agent has been released\n");
}

TEST_F(agent_object, lines_written_survive_a_lost_bus)
{
    start_running({passkey});
    call_agent("RequestPinCode", device_args());
    call_agent("Cancel");
    bus.stop();
    EXPECT_EQ(exit_status(), 1);
    // Both calls were answered before the bus stopped, so their lines must come out even though
    // the run ends with status 1; text left in an unflushed buffer would be missing here.
    EXPECT_EQ(agent->out(), progress_line("RequestPinCode", device_args()) + progress_line("Cancel"));
}

TEST_F(agent_object, strangers_are_refused_and_change_nothing)
{
    start_running({"-d", "5", passkey});
    // A second connection to the same bus that does not own the daemon's name, which is what makes
    // it a stranger.
    fake_vorra::bus_client stranger(bus.address());
    std::vector<request_case> cases = request_cases();
    // Added to a copy of the table: a Release that was obeyed would end the agent, and the calls
    // after it would fail.
    cases.push_back({"Release", {}, {}, false, false});
    for (const request_case& c : cases) {
        SCOPED_TRACE(c.member);
        const auto sent = std::chrono::steady_clock::now();
        const auto reply = stranger.call(agent_name, agent_path, std::string(agent_interface), c.member, c.args);
        EXPECT_TRUE(reply.is_error);
        EXPECT_EQ(reply.error_name, access_denied);
        EXPECT_EQ(reply.error_text, only_the_daemon);
        // Under the 5 second delay, so the sender is checked before a request starts to wait.
        EXPECT_LT(seconds_between(sent, reply.received), 4.0);
    }
    // A member that the agent does not have gets UnknownMethod even from a stranger, so the member
    // is matched before the sender is judged.
    const auto unknown = stranger.call(agent_name, agent_path, std::string(agent_interface), "Frobnicate", {});
    EXPECT_EQ(unknown.error_name, unknown_method);
    expect_serving_silently();
}

TEST_F(agent_object, a_new_owner_of_the_name_is_served_and_the_old_one_is_not)
{
    start_running({passkey});
    fake_vorra::fake_daemon successor(bus.address(), false);
    // DO_NOT_QUEUE makes the request fail at once if the name cannot be taken over, so that the
    // successor is not left waiting in the queue behind the old owner.
    ASSERT_TRUE(successor.own_name(DBUS_NAME_FLAG_REPLACE_EXISTING | DBUS_NAME_FLAG_DO_NOT_QUEUE));
    // The probe goes through the loop after the ownership change.
    ASSERT_TRUE(harness::wait_agent_loop(successor, agent_name, agent_path, wait_limit));
    const auto served =
        successor.call(agent_name, agent_path, std::string(agent_interface), "RequestPinCode", device_args());
    EXPECT_EQ(served.args, (std::vector<value>{value::string(passkey)}));
    // Goes out from the first daemon, which is still connected but no longer owns the name.
    const auto refused = call_agent("RequestPinCode", device_args());
    EXPECT_EQ(refused.error_name, access_denied);
    const std::string line = progress_line("RequestPinCode", device_args());
    // One line for two calls: the refused one must not print anything.
    EXPECT_EQ(out_after(0, line), line);
    EXPECT_EQ(agent->err(), "");
}

// A moment in the agent's start-up at which the daemon's name changes hands, with the arguments
// that lead the agent there.
struct hand_over_case {
    const char* name;
    std::vector<std::string> args;
    // The first owner's call during which the name passes to a second; its
    // answer, if any, comes after that.
    const char* held;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct; failures then show the row's name and not its raw bytes.
void PrintTo(const hand_over_case& c, std::ostream* out)
{
    *out << c.name;
}

class name_handed_over : public agent_fixture, public ::testing::WithParamInterface<hand_over_case> {};

// The daemon is whoever owns the name from the lookup on, also before the
// watch on the name is in place: the first owner answers the call it got,
// but it is the second that the agent serves.
TEST_P(name_handed_over, before_the_watch_the_new_owner_is_served_and_the_old_one_is_not)
{
    const hand_over_case& c = GetParam();
    const std::string held = c.held;
    // Set before the agent starts, so that its call is certain to be held. Plain start() is used
    // because start_running would wait for a dispatch loop that the held call keeps the agent from
    // reaching.
    daemon->set_response(held, response::hold());
    start(c.args);
    ASSERT_TRUE(daemon->wait_for_call(held, wait_limit));
    fake_vorra::fake_daemon successor(bus.address(), false);
    ASSERT_TRUE(successor.own_name(DBUS_NAME_FLAG_REPLACE_EXISTING | DBUS_NAME_FLAG_DO_NOT_QUEUE));
    // The pairing request stays unanswered: its answer would end the run.
    if (held == "DefaultAdapter") {
        // The lookup needs a real adapter path in its reply, because the agent goes on to register
        // there.
        ASSERT_TRUE(daemon->answer_held(held, response::ok(value::object_path(fake_vorra::default_adapter_path))));
    } else if (held == "RegisterAgent") {
        ASSERT_TRUE(daemon->answer_held(held, response::ok()));
    }

    // Announced to whoever owned the name when the announcement went out.
    const char* announcement = c.args.size() > 1 ? "CreatePairedDevice" : "RegisterAgent";
    // A held lookup is answered after the change of owner, so the registration that follows goes
    // to the successor. In the other two cases the held call is itself the announcement, and the
    // first daemon already has it.
    fake_vorra::fake_daemon& announced_to = held == "DefaultAdapter" ? successor : *daemon;
    const auto call = announced_to.wait_for_call(announcement, wait_limit);
    if (!call)
        throw std::runtime_error(std::string("the agent never sent ") + announcement + "; stderr: " + agent->err());
    // Filled in by hand because wait_started would ask the first daemon and probe through it;
    // call_agent below relies on both fields.
    agent_name = call->sender;
    agent_path = fake_vorra::announced_agent_path(*call);
    // The probe comes from the successor, the owner that the agent should by now be serving.
    ASSERT_TRUE(harness::wait_agent_loop(successor, agent_name, agent_path, wait_limit));

    const auto served =
        successor.call(agent_name, agent_path, std::string(agent_interface), "RequestPinCode", device_args());
    EXPECT_EQ(served.args, (std::vector<value>{value::string(passkey)})) << served.error_name;
    const auto refused = call_agent("RequestPinCode", device_args());
    EXPECT_EQ(refused.error_name, access_denied);
    agent->send_signal(SIGTERM);
    EXPECT_EQ(exit_status(), 0);
    // The whole output is one line, so the call from the former owner left no trace.
    EXPECT_EQ(agent->out(), progress_line("RequestPinCode", device_args()));
    EXPECT_EQ(agent->err(), "");
}

// The device argument in the last row selects pairing mode; the test also tells the modes apart by
// the number of arguments.
INSTANTIATE_TEST_SUITE_P(moments, name_handed_over,
                         ::testing::Values(hand_over_case{"during_the_lookup", {passkey}, "DefaultAdapter"},
                                           hand_over_case{"during_the_registration", {passkey}, "RegisterAgent"},
                                           hand_over_case{"during_the_pairing_request",
                                                          {passkey, "00:11:22:33:44:55"},
                                                          "CreatePairedDevice"}),
                         harness::case_name{});

} // namespace
