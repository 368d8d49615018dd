// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The simulated daemon: a bad scenario is refused with one clear line, and
// scenarios played against the real agent on a real bus pass or fail by the
// answers they expect.
#include "harness/agent_fixture.h"
#include "harness/case_name.h"
#include "testbed/scratch_directory.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

namespace {

using namespace agent_test;

// Nothing can listen at this path, so a run that tries to join the bus would fail with a message
// about the connection and not with the text a test expects.
constexpr char dead_bus[] = "unix:path=/nonexistent/vorra-sim-test/bus";
// The tail of the message for an unknown step. The whole of standard error is compared, so a step
// added to the simulator's list, or a new order, must be copied here letter for letter.
constexpr char known_steps[] = "(known: adapter, await, reply, RequestPinCode, RequestPasskey, RequestConfirmation,"
                               " Authorize, HeadsetConnRequest, Cancel, Release)";

// The bus address goes to the process launcher apart from the arguments. Tests that need a live
// bus also name it with --address in args.
testbed::command sim_command(std::vector<std::string> args, const std::string& bus_address)
{
    return harness::program_command(VORRA_SIM_BINARY, std::move(args), bus_address);
}

// The unique name of the first caller of member in the simulator's output.
std::string caller_of(const std::string& out, const std::string& member)
{
    // Looks for the space before "called", which is where the caller's name ends. The "(" keeps a
    // member from matching a longer one that starts with the same letters. The member must already
    // be in the output: without it the result is whatever follows the last newline, often an empty
    // string, and not an error.
    const std::size_t at = out.find(" called " + member + "(");
    // On the first line there is no newline to find, and npos + 1 wraps round to 0, the start of
    // the text. For "x\n:1.5 called Foo()" at is 6 and line is 2, so the four characters ":1.5"
    // are returned.
    const std::size_t line = out.rfind('\n', at) + 1;
    return out.substr(line, at - line);
}

// True if text holds line as a whole line of its own.
bool has_line(const std::string& text, const std::string& line)
{
    // The first test, held to position 0, covers a match on the very first line, which has no
    // newline before it. The second covers the later lines. Both want a newline at the end, so a
    // last line still being written does not count.
    return text.rfind(line + "\n", 0) == 0 || text.find("\n" + line + "\n") != std::string::npos;
}

// One way to get the command line or the scenario wrong, with the complaint it must cause. The
// message is compared as a whole, so each case pins the exact wording as well as the place it
// names.
struct bad_scenario_case {
    const char* name;
    std::vector<std::string> args; // "FILE" stands for a file that holds file_text
    std::string file_text;
    std::string message; // after "vorra-sim: "; FILE replaced too
};

class bad_scenario : public ::testing::TestWithParam<bad_scenario_case> {};

// The scenario is read before the bus is joined: a dead bus address shows
// that nothing got that far.
TEST_P(bad_scenario, is_refused_with_one_clear_line_and_status_1)
{
    const bad_scenario_case& c = GetParam();
    const testbed::scratch_directory scratch("vorra_sim_test");
    // The directory is known only at run time, which is why the cases write FILE for this path.
    const std::string file = scratch.path() + "/test.scenario";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the simulator starts. The file is written for the cases that do not name it too. The case
    // for a missing file adds a suffix, which makes a path that was never created.
    std::ofstream(file) << c.file_text;
    auto replace_file = [&](std::string text) {
        // The search goes on behind the inserted path. Starting again at the same place would loop
        // for ever if the scratch path itself held "FILE". With "FILE:4: ..." the path is put in
        // at 0 and the next search begins at the colon.
        for (auto at = text.find("FILE"); at != std::string::npos; at = text.find("FILE", at + file.size()))
            text.replace(at, 4, file);
        return text;
    };
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
        args.push_back(replace_file(arg));

    testbed::child_process sim(sim_command(args, dead_bus));
    const exit_result result = wait_exit(sim);
    // The exit status means something only if the process exited by itself, so a death by signal
    // stops the test here.
    ASSERT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.status, 1);
    // A refused scenario must not leave even a first line of log on standard output.
    EXPECT_EQ(sim.out(), "");
    // Equality, not a search: a second complaint or a usage text after the first line would fail
    // the case.
    EXPECT_EQ(sim.err(), "vorra-sim: " + replace_file(c.message) + "\n");
}

// After -e the number in a message counts the options, not the steps: in "await registration;
// Cancel" followed by "reply ok", the bad step is in -e 2 although it is the third step. In a file
// the number is that of the line, with comments and blank lines counted, hence FILE:4 for the
// request after a comment, an await and an empty line. 4294967296 is 2 to the power of 32, the
// first value too large for a uint32, and the byte 0xff occurs nowhere in valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    cases, bad_scenario,
    ::testing::Values(
        bad_scenario_case{"unknown_step",
                          {"-e", "Frobnicate /x"},
                          "",
                          std::string("-e 1: unknown step \"Frobnicate\" ") + known_steps},
        bad_scenario_case{"missing_device",
                          {"-e", "await registration", "-e", "RequestPinCode"},
                          "",
                          "-e 2: RequestPinCode takes a device path"},
        bad_scenario_case{
            "device_not_a_path", {"-e", "RequestPasskey dev_1"}, "", "-e 1: \"dev_1\" is not an object path"},
        bad_scenario_case{"confirmation_without_passkey",
                          {"-e", "RequestConfirmation /d"},
                          "",
                          "-e 1: RequestConfirmation takes a device path and a passkey"},
        bad_scenario_case{"passkey_beyond_32_bits",
                          {"-e", "RequestConfirmation /d 4294967296"},
                          "",
                          "-e 1: \"4294967296\" is not a whole number from 0 to 4294967295"},
        bad_scenario_case{"argument_to_cancel", {"-e", "Cancel /d"}, "", "-e 1: Cancel takes no arguments"},
        bad_scenario_case{
            "arrow_without_answer", {"-e", "Release ->"}, "", "-e 1: \"->\" must be followed by an answer"},
        bad_scenario_case{"unknown_answer",
                          {"-e", "Cancel -> maybe"},
                          "",
                          "-e 1: unknown answer \"maybe\" (known: any, ok, string, uint32, boolean, error)"},
        bad_scenario_case{"boolean_not_true_or_false",
                          {"-e", "HeadsetConnRequest -> boolean yes"},
                          "",
                          "-e 1: the answer boolean takes true or false"},
        bad_scenario_case{"bad_error_name",
                          {"-e", "await pairing; reply error Rejected"},
                          "",
                          "-e 1: \"Rejected\" is not an error name"},
        bad_scenario_case{"unterminated_quote", {"-e", "Authorize /d \"uuid"}, "", "-e 1: unterminated quote"},
        bad_scenario_case{"text_not_utf8", {"-e", "Authorize /d \"\xff\""}, "", "-e 1: a text that is not valid UTF-8"},
        bad_scenario_case{"unknown_event",
                          {"-e", "await godot"},
                          "",
                          "-e 1: await takes one of registration, pairing, unregistration, exit"},
        bad_scenario_case{"reply_to_a_registered_agent",
                          {"-e", "await registration; Cancel", "-e", "reply ok"},
                          "",
                          "-e 2: reply needs an agent that asked to pair: put await pairing before it"},
        bad_scenario_case{"exit_before_any_agent",
                          {"-e", "await exit"},
                          "",
                          "-e 1: await exit needs an agent: put await registration or await pairing before it"},
        bad_scenario_case{"adapter_declared_twice",
                          {"-e", "adapter hci0 /a; adapter hci0 /b"},
                          "",
                          "-e 1: adapter \"hci0\" is declared twice"},
        bad_scenario_case{"file_names_its_line",
                          {"-f", "FILE"},
                          "# comment\nawait registration\n\nRequestPinCode /d -> uint32 -1 # negative\n",
                          "FILE:4: \"-1\" is not a whole number from 0 to 4294967295"},
        bad_scenario_case{
            "file_missing", {"-f", "FILE.missing"}, "", "cannot read FILE.missing: No such file or directory"},
        bad_scenario_case{"timeout_not_a_number",
                          {"--timeout", "soon"},
                          "",
                          "--timeout takes a whole number of seconds from 0 to 86400, not \"soon\""},
        bad_scenario_case{"step_without_option",
                          {"Cancel"},
                          "",
                          "unexpected argument \"Cancel\" (steps go after -e, scenario files after -f)"}),
    harness::case_name{});

TEST(vorra_sim, help_documents_the_scenario_format)
{
    // The dead bus shows that help needs no connection, just as a refused scenario does not.
    testbed::child_process sim(sim_command({"--help"}, dead_bus));
    const exit_result result = wait_exit(sim);
    EXPECT_TRUE(result.exited && result.status == 0);
    // A sample of phrases, so the help may be reworded around them. The step forms must stay as
    // the parser takes them.
    for (const char* text : {"Usage: vorra-sim", "Scenario format", "await registration", "reply error NAME",
                             "RequestConfirmation DEVICE PASSKEY", "boolean true|false"})
        EXPECT_NE(sim.out().find(text), std::string::npos) << text;
    EXPECT_EQ(sim.err(), "");
}

// GoogleTest builds a new fixture for each test, so each has a bus of its own, and the daemon's
// name is free when its first simulator starts.
class sim_on_bus : public ::testing::Test {
protected:
    // A member of the fixture, so it outlives the child processes, which are locals of the test
    // bodies and go first.
    testbed::private_bus bus;

    // Started, and owning the daemon's name.
    std::unique_ptr<testbed::child_process> start_ready_sim(std::vector<std::string> args)
    {
        // The common options are put in front of the caller's. The 20 seconds bound how long an
        // await step may wait, so a scenario that gets stuck ends with a message of its own.
        args.insert(args.begin(), {"--address", bus.address(), "--timeout", "20"});
        auto sim = std::make_unique<testbed::child_process>(sim_command(std::move(args), bus.address()));
        // An agent started before the name is owned would find no daemon and fail, so the tests
        // start theirs only after this returns. The exception carries standard error, since a
        // simulator that stopped early has put its reason there.
        if (!sim->wait_for_out(std::string("serving ") + fake_vorra::daemon_name + " as ", wait_limit))
            throw std::runtime_error("vorra-sim did not start; stderr: " + sim->err());
        return sim;
    }

    // Returns at once, without waiting for the agent to register. A test that depends on the
    // registration must wait for it, by a step in the scenario or by a line in the simulator's
    // output.
    std::unique_ptr<testbed::child_process> start_agent(std::vector<std::string> args)
    {
        return std::make_unique<testbed::child_process>(harness::agent_command(std::move(args), bus.address()));
    }
};

// A scenario with the agent it is played against. The two exit statuses are independent: an agent
// can end well after giving an answer the scenario did not want, and a scenario can pass by making
// the agent's pairing fail.
struct played_case {
    const char* name;
    std::vector<std::string> agent_args;
    std::string scenario;
    int sim_status;
    int agent_status;
    std::vector<std::string> sim_lines; // each a whole line of its standard output
};

// The fixture already derives from ::testing::Test, so the parameter comes from
// WithParamInterface. TestWithParam would bring in a second Test base and make the class
// ambiguous.
class played_against_agent : public sim_on_bus, public ::testing::WithParamInterface<played_case> {};

TEST_P(played_against_agent, passes_only_when_every_answer_is_the_expected_one)
{
    const played_case& c = GetParam();
    // The simulator must own its name before the agent looks for it, so these two starts cannot
    // change places.
    auto sim = start_ready_sim({"-e", c.scenario});
    auto agent = start_agent(c.agent_args);

    // Both must have ended before their output is judged, or the closing line of the scenario
    // might not be there yet.
    const exit_result sim_result = wait_exit(*sim);
    const exit_result agent_result = wait_exit(*agent);
    ASSERT_TRUE(sim_result.exited) << "signal " << sim_result.signal;
    ASSERT_TRUE(agent_result.exited) << "signal " << agent_result.signal;
    EXPECT_EQ(sim_result.status, c.sim_status) << sim->out() << sim->err();
    EXPECT_EQ(agent_result.status, c.agent_status) << agent->err();
    // Whole lines are compared, so the counts in the closing line must be exact.
    for (const std::string& line : c.sim_lines)
        EXPECT_TRUE(has_line(sim->out(), line)) << line << "\nin:\n" << sim->out();
}

// Only steps with an expected answer after "->" are counted. The first scenario has seven of them,
// while the Release without one in refusal_not_expected leaves "1 of 1". A wrong answer does not
// stop the play: in an_answer_not_met the PIN code differs, the passkey and the Release still
// follow, and the result is 1 of 3. A reply to a pairing request is no answer either, so
// failed_pairing counts 1. There the simulator passes with 0 and the agent, told that its pairing
// failed, exits with 1.
INSTANTIATE_TEST_SUITE_P(
    cases, played_against_agent,
    ::testing::Values(played_case{"registration_session_met",
                                  {"1234"},
                                  "await registration\n"
                                  "RequestPinCode /org/vorra/hci0/dev_1 -> string \"1234\"\n"
                                  "RequestPasskey /org/vorra/hci0/dev_1 -> uint32 1234\n"
                                  "RequestConfirmation /org/vorra/hci0/dev_1 987654 -> ok\n"
                                  "Authorize /org/vorra/hci0/dev_1 \"a uuid\" -> ok\n"
                                  "HeadsetConnRequest -> boolean true\n"
                                  "Cancel -> ok; Release -> ok\n"
                                  "await exit",
                                  0,
                                  0,
                                  {"scenario passed: 7 of 7 answers as expected"}},
                      played_case{"an_answer_not_met",
                                  {"1234"},
                                  "RequestPinCode /org/vorra/hci0/dev_1 -> string \"9999\"\n"
                                  "RequestPasskey /org/vorra/hci0/dev_1 -> uint32 1234; Release -> ok; await exit",
                                  1,
                                  0,
                                  {"scenario failed: 1 of 3 answers not as expected"}},
                      played_case{"reject_mode_met",
                                  {"--reject", "1234"},
                                  "await registration\n"
                                  "RequestPinCode /org/vorra/hci0/dev_1 -> error org.vorra.Error.Rejected\n"
                                  "Authorize /org/vorra/hci0/dev_1 uuid -> error org.vorra.Error.Rejected\n"
                                  "HeadsetConnRequest -> boolean true; Release -> ok; await exit",
                                  0,
                                  0,
                                  {"scenario passed: 4 of 4 answers as expected"}},
                      played_case{"refusal_not_expected",
                                  {"--reject", "1234"},
                                  "RequestConfirmation /org/vorra/hci0/dev_1 5 -> ok; Release",
                                  1,
                                  0,
                                  {"scenario failed: 1 of 1 answers not as expected"}},
                      played_case{"failed_pairing",
                                  {"1234", "00:11:22:33:44:55"},
                                  "await pairing\n"
                                  "RequestPinCode /org/vorra/hci0/dev_1 -> string \"1234\"\n"
                                  "reply error org.vorra.Error.AuthenticationFailed \"wrong PIN\"\n"
                                  "await exit",
                                  0,
                                  1,
                                  {"scenario passed: 1 of 1 answers as expected"}},
                      played_case{
                          "pairing_on_a_named_adapter",
                          {"-a", "usb0", "1234", "00:11:22:33:44:55"},
                          "adapter hci1 /org/vorra/hci1; adapter usb0 /org/vorra/usb0\n"
                          "await pairing; RequestPasskey /org/vorra/usb0/dev_1 -> uint32 1234; reply ok; await exit",
                          0,
                          0,
                          {"scenario passed: 1 of 1 answers as expected"}}),
    harness::case_name{});

TEST_F(sim_on_bus, prints_every_call_in_either_direction)
{
    // The wanted "9" differs from the agent's "1234" on purpose, so the log has to show the
    // wording for a mismatch. The scenario still goes on to the reply and the exit.
    auto sim = start_ready_sim({"-e", "await pairing; RequestPinCode /org/vorra/hci0/dev_1 -> string \"9\";"
                                      " reply error org.vorra.Error.Failed \"no luck\"; await exit"});
    // The object path and the capability are set by hand, so the logged CreatePairedDevice call
    // can be compared with fixed text.
    auto agent = start_agent({"-p", "/test/agent", "-c", "KeyboardOnly", "1234", "00:11"});
    // The two failures have different causes: the simulator reports the unmet answer, and the
    // agent the error sent for its pairing.
    EXPECT_EQ(wait_exit(*sim).status, 1);
    EXPECT_EQ(wait_exit(*agent).status, 1);
    const std::string out = sim->out();
    // The bus hands out unique names at run time, so the agent's is read from its first call.
    const std::string agent_name = caller_of(out, "DefaultAdapter");
    // Pieces of the output in the order they must appear. The line for RequestPinCode is split in
    // two because the milliseconds between its halves change from run to run.
    const std::vector<std::string> lines = {
        agent_name + " called DefaultAdapter() -> object_path /org/vorra/hci0",
        agent_name + " called CreatePairedDevice(string \"00:11\", object_path /test/agent, string \"KeyboardOnly\")"
                     " on /org/vorra/hci0 -> held for the pairing reply",
        "asked RequestPinCode(object_path /org/vorra/hci0/dev_1) -> string \"1234\" in ",
        " ms, NOT as expected (wanted string \"9\")",
        "replying to the pairing request of " + agent_name + ": error org.vorra.Error.Failed \"no luck\"",
        agent_name + " left the bus",
        "scenario failed: 1 of 1 answers not as expected",
    };
    expect_in_order(out, lines);
    // The text of the scripted error reply travels through the bus and comes out as the agent's
    // second line.
    EXPECT_EQ(agent->err(), "Can't create paired device\nno luck\n");
}

// A stray CR or an escape sequence in a value must show in the log, not act
// on the terminal that shows it.
TEST_F(sim_on_bus, shows_control_characters_in_values_escaped)
{
    auto sim = start_ready_sim({"-e", "await pairing; RequestPinCode /org/vorra/hci0/dev_1 -> string \"1234\";"
                                      " reply ok; await exit"});
    // The agent's PIN code holds a carriage return, the sequence that clears a terminal, a delete
    // and a tab. The address ends in a newline, so arguments of calls from the agent are checked
    // as well as its answers.
    auto agent = start_agent({"12\r34\x1b[2J\x7f\t", "00:11\n"});
    // The PIN code is not the "1234" the scenario wants, so the simulator fails, while the pairing
    // is answered with ok and the agent succeeds.
    EXPECT_EQ(wait_exit(*sim).status, 1);
    EXPECT_EQ(wait_exit(*agent).status, 0);
    const std::string out = sim->out();
    expect_in_order(
        out, {" called CreatePairedDevice(string \"00:11\\n\", ",
              "asked RequestPinCode(object_path /org/vorra/hci0/dev_1) -> string \"12\\r34\\x1b[2J\\x7f\\t\" in ",
              "scenario failed: 1 of 1 answers not as expected"});
    // Newline is the one control character allowed, as it ends the log's own lines. Where char is
    // signed, bytes from 0x80 up are negative and so below ' ', which means the output must be
    // plain ASCII there.
    EXPECT_TRUE(std::none_of(out.begin(), out.end(), [](char c) { return (c < ' ' && c != '\n') || c == '\x7f'; }))
        << out;
}

// As a service it logs to the journal, which must hold no PIN code or
// passkey: not the agent's, nor the one the scenario expects.
TEST_F(sim_on_bus, hide_answers_shows_answers_by_type_and_length_alone)
{
    // Two of the four answers miss: the PIN code is not "9", and the agent authorizes where an
    // error is wanted. The passkey and the Release match, so both the met and the unmet wording
    // are seen with values hidden.
    auto sim = start_ready_sim({"--hide-answers", "-e",
                                "await registration; RequestPinCode /org/vorra/hci0/dev_1 -> string \"9\";"
                                " RequestPasskey /org/vorra/hci0/dev_1 -> uint32 4093572816;"
                                " Authorize /org/vorra/hci0/dev_1 uuid -> error org.vorra.Error.Rejected;"
                                " Release -> ok; await exit"});
    // Ten digits that still fit a uint32, whose highest value is 4294967295. The same argument can
    // therefore be given as a string of 10 bytes and as a passkey of 10 digits.
    auto agent = start_agent({"4093572816"});
    EXPECT_EQ(wait_exit(*sim).status, 1);
    EXPECT_EQ(wait_exit(*agent).status, 0);
    const std::string out = sim->out();
    // Strings and numbers are reduced to their length, while ok and error names stay readable. The
    // wanted value is reduced in the same way, with "1 byte" in the singular.
    expect_in_order(out, {"asked RequestPinCode(object_path /org/vorra/hci0/dev_1) -> string of 10 bytes in ",
                          " ms, NOT as expected (wanted string of 1 byte)\n",
                          "asked RequestPasskey(object_path /org/vorra/hci0/dev_1) -> uint32 of 10 digits in ",
                          " ms, as expected\n",
                          "asked Authorize(object_path /org/vorra/hci0/dev_1, string \"uuid\") -> ok in ",
                          " ms, NOT as expected (wanted error org.vorra.Error.Rejected)\n", "asked Release() -> ok in ",
                          "scenario failed: 2 of 4 answers not as expected"});
    // The long number could hardly turn up by chance, so it is searched for bare. A lone 9 may
    // well be part of a duration, so that one is searched for with its quotes.
    EXPECT_EQ(out.find("4093572816"), std::string::npos) << out;
    EXPECT_EQ(out.find("\"9\""), std::string::npos) << out;
}

// A daemon that is not ready yet: the agent's registration fails, and a
// later one works.
TEST_F(sim_on_bus, refuse_registrations_refuses_them_while_its_time_runs)
{
    // An hour is far longer than the test runs, so the agent is sure to register while refusals
    // last.
    auto sim = start_ready_sim({"--refuse-registrations", "3600"});
    auto agent = start_agent({"0000"});
    EXPECT_EQ(wait_exit(*agent).status, 1);
    EXPECT_EQ(agent->err(), "Can't register agent\nNot ready\n");
    // Without -p the agent's object path is the one pid_path() builds from its process id, so the
    // expected line is put together from the running child.
    EXPECT_NE(sim->out().find(" called RegisterAgent(object_path " + pid_path(agent->pid()) +
                              ", string \"DisplayYesNo\") on /org/vorra/hci0 -> error org.vorra.Error.NotReady"
                              " \"Not ready\"\n"),
              std::string::npos)
        << sim->out();
}

TEST_F(sim_on_bus, refuse_registrations_accepts_them_once_its_time_is_up)
{
    auto sim = start_ready_sim({"--refuse-registrations", "1", "-e", "await registration; Release -> ok; await exit"});
    // Longer than the one second of refusals, and counted from when the simulator was seen to be
    // ready. A shorter sleep could let the agent register too early, be refused and exit with 1.
    std::this_thread::sleep_for(1100ms);
    auto agent = start_agent({"0000"});
    EXPECT_EQ(wait_exit(*agent).status, 0) << agent->err();
    EXPECT_EQ(wait_exit(*sim).status, 0) << sim->out() << sim->err();
}

TEST_F(sim_on_bus, await_gives_up_after_its_timeout)
{
    // Taken before the process is started, so the measured time includes the whole wait.
    const auto started = std::chrono::steady_clock::now();
    // Started directly, because start_ready_sim() would pass its own timeout of 20 seconds.
    testbed::child_process sim(sim_command(
        {"--address", bus.address(), "--timeout", "1", "-e", "await registration; Release"}, bus.address()));
    const exit_result result = wait_exit(sim);
    // Only a lower bound: a busy machine may take longer, but giving up in less than a second
    // would be wrong.
    EXPECT_GE(seconds_between(started, std::chrono::steady_clock::now()), 1.0);
    EXPECT_TRUE(result.exited && result.status == 1);
    EXPECT_EQ(sim.err(), "vorra-sim: -e 1: no agent registered within 1 s\n");
    // The newline in front makes sure the verdict begins a line of its own.
    EXPECT_NE(sim.out().find("\nscenario failed at -e 1\n"), std::string::npos) << sim.out();
}

TEST_F(sim_on_bus, waits_for_the_unregistration_after_a_signal)
{
    // The Cancel is there as a meeting point: its answer can only come from an agent that has
    // registered and handles calls.
    auto sim = start_ready_sim({"-e", "Cancel -> ok; await unregistration; await exit"});
    auto agent = start_agent({"0000"});
    // A signal sent before this line appears might end the agent before it had registered, and the
    // scenario would then wait for an unregistration that never comes.
    ASSERT_TRUE(sim->wait_for_out("asked Cancel() -> ok", wait_limit)) << sim->out();
    agent->send_signal(SIGTERM);
    EXPECT_EQ(wait_exit(*agent).status, 0);
    EXPECT_EQ(wait_exit(*sim).status, 0) << sim->out() << sim->err();
    EXPECT_NE(sim->out().find(" called UnregisterAgent(object_path " + pid_path(agent->pid()) + ") on " +
                              fake_vorra::default_adapter_path + " -> ok\n"),
              std::string::npos)
        << sim->out();
}

TEST_F(sim_on_bus, without_steps_serves_until_a_signal_and_exits_0)
{
    auto sim = start_ready_sim({});
    auto agent = start_agent({"0000"});
    // caller_of() below needs this line in the output, so the test stops here if it does not come.
    ASSERT_TRUE(sim->wait_for_out(" called RegisterAgent(", wait_limit)) << sim->out();
    // The agent watches for the daemon's leaving only after its registration;
    // once it runs its loop, it does.
    fake_vorra::bus_client probe(bus.address());
    // Stopping the simulator any earlier could go unnoticed by the agent, which would then run on
    // and leave the last wait hanging.
    ASSERT_TRUE(
        harness::wait_agent_loop(probe, caller_of(sim->out(), "RegisterAgent"), pid_path(agent->pid()), wait_limit));
    sim->send_signal(SIGTERM);
    EXPECT_EQ(wait_exit(*sim).status, 0) << sim->err();
    // The daemon's leaving ends the agent.
    EXPECT_EQ(wait_exit(*agent).status, 0);
    EXPECT_EQ(agent->err(), "Agent has been terminated\n");
}

TEST_F(sim_on_bus, a_second_daemon_is_refused)
{
    // Kept in a variable to the end of the test, so that the name stays taken while the second one
    // asks for it.
    const auto first = start_ready_sim({});
    // Not started through start_ready_sim(), which would wait for a line this process must never
    // print and then throw.
    testbed::child_process second(sim_command({"--address", bus.address()}, bus.address()));
    const exit_result result = wait_exit(second);
    EXPECT_TRUE(result.exited && result.status == 1);
    EXPECT_EQ(second.err(), std::string("vorra-sim: cannot own ") + fake_vorra::daemon_name + " on " + bus.address() +
                                ": another daemon has it\n");
}

} // namespace
