// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// Start-up, the adapter wait, registration, pairing, the presence watch and
// every way out of the dispatch loop, on a real bus.
#include "harness/agent_fixture.h"
#include "harness/case_name.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using namespace agent_test;
using fake_vorra::response;

class driver : public agent_fixture {};

// Each lookup after the first about a second after the one before: never
// sooner, and on average within two seconds (a generous bound for an
// emulator or valgrind, one that a pause of two seconds or more breaks).
void expect_about_once_a_second(const std::vector<fake_vorra::recorded_call>& lookups)
{
    // Four lookups give three pauses to average, and the check also keeps the division below from
    // dividing by zero. In a helper, ASSERT_GE returns from the helper only, so the calling test
    // goes on after a failure.
    ASSERT_GE(lookups.size(), 4U);
    double total = 0;
    for (std::size_t i = 1; i < lookups.size(); ++i) {
        const double pause = seconds_between(lookups[i - 1].received, lookups[i].received);
        EXPECT_GE(pause, 0.9);
        // One slow pause is tolerated as long as the average holds: 1.0, 1.1 and 3.0 seconds make
        // 5.1 / 3 = 1.7, which passes, while three pauses of 2.1 seconds each pass here but fail
        // the average.
        EXPECT_LT(pause, 5.0);
        total += pause;
    }
    EXPECT_LT(total / static_cast<double>(lookups.size() - 1), 2.0);
}

TEST_F(driver, registers_default_path_from_process_id_with_default_capability)
{
    start_running({"0000"});
    const auto calls = daemon->calls();
    // Guards the indexing below. The order matters as well: the adapter lookup on "/" must be the
    // first call, since its reply supplies the path that RegisterAgent is sent to.
    ASSERT_GE(calls.size(), 2U);
    EXPECT_EQ(calls[0].member, "DefaultAdapter");
    EXPECT_EQ(calls[0].path, "/");
    EXPECT_EQ(calls[0].interface, fake_vorra::manager_interface);
    EXPECT_TRUE(calls[0].args.empty());
    const auto registration = daemon->calls("RegisterAgent").at(0);
    EXPECT_EQ(registration.path, fake_vorra::default_adapter_path);
    EXPECT_EQ(registration.interface, fake_vorra::adapter_interface);
    // Neither -p nor -c was given, so both arguments are defaults: a path built from the agent's
    // process id and the capability DisplayYesNo.
    EXPECT_EQ(registration.args,
              (std::vector<value>{value::object_path(pid_path(agent->pid())), value::string("DisplayYesNo")}));
    EXPECT_TRUE(daemon->calls("FindAdapter").empty());
    EXPECT_EQ(agent->out(), "");
    EXPECT_EQ(agent->err(), "");
}

TEST_F(driver, last_occurrence_of_an_option_wins_and_prefixes_are_accepted)
{
    // Both options come twice, the second time as a shortened long name. "--pa" and "--cap" each
    // fit one option only, so the parser accepts them, and "/first" and "KeyboardOnly" must leave
    // no trace.
    start_running({"-p", "/first", "--pa=/second", "-c", "KeyboardOnly", "--cap", "NoInputNoOutput", "0000"});
    EXPECT_EQ(daemon->calls("RegisterAgent").at(0).args,
              (std::vector<value>{value::object_path("/second"), value::string("NoInputNoOutput")}));
    // The object is published on the path that was sent.
    const auto reply = call_agent("RequestPinCode", {value::object_path(device_path)});
    EXPECT_FALSE(reply.is_error) << reply.error_name;
}

struct path_case {
    const char* name;
    const char* path;
};

// The fixture already brings GoogleTest's Test class, so the parameter comes from
// WithParamInterface. TestWithParam would bring in Test a second time.
class look_alike_path : public agent_fixture, public ::testing::WithParamInterface<path_case> {};

// The bus refuses the reserved local path and every path that begins with
// its text; a path that only looks like one is an agent path like any other.
TEST_P(look_alike_path, is_published_and_served)
{
    start_running({"-p", GetParam().path, "0000"});
    EXPECT_EQ(agent_path, GetParam().path);
    const auto reply = call_agent("RequestPinCode", {value::object_path(device_path)});
    EXPECT_EQ(reply.args, (std::vector<value>{value::string("0000")})) << reply.error_name;
    agent->send_signal(SIGTERM);
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(agent->err(), "");
}

// Each row misses the reserved text "/org/freedesktop/DBus/Local" narrowly: one letter short, in
// other case, cut off at its parent, or without the last slash. The paths that do begin with that
// text are refused on the command line, before the bus is reached.
INSTANTIATE_TEST_SUITE_P(paths, look_alike_path,
                         ::testing::Values(path_case{"shorter", "/org/freedesktop/DBus/Loca"},
                                           path_case{"lower_case", "/org/freedesktop/dbus/local"},
                                           path_case{"parent", "/org/freedesktop/DBus"},
                                           path_case{"without_the_slash", "/org/freedesktop/DBusLocal"}),
                         harness::case_name{});

class signal_in_registration_mode : public agent_fixture, public ::testing::WithParamInterface<int> {};

// Shutdown has to undo the registration exactly: one call, to the same adapter, with the path that
// was registered. Both signals must lead to the same result without a word on either stream.
TEST_P(signal_in_registration_mode, unregisters_and_exits_zero)
{
    start_running({"0000"});
    agent->send_signal(GetParam());
    EXPECT_EQ(exit_status(), 0);
    const auto unregistrations = daemon->calls("UnregisterAgent");
    ASSERT_EQ(unregistrations.size(), 1U);
    EXPECT_EQ(unregistrations[0].path, fake_vorra::default_adapter_path);
    EXPECT_EQ(unregistrations[0].args, (std::vector<value>{value::object_path(agent_path)}));
    EXPECT_EQ(agent->out(), "");
    EXPECT_EQ(agent->err(), "");
}

// With no name generator given, GoogleTest numbers these tests: 0 is SIGTERM and 1 is SIGINT.
INSTANTIATE_TEST_SUITE_P(signals, signal_in_registration_mode, ::testing::Values(SIGTERM, SIGINT));

TEST_F(driver, two_quick_interrupts_make_one_shutdown)
{
    // Holding the reply keeps the shutdown open, so that the third interrupt below arrives while
    // the agent still waits for its answer.
    daemon->set_response("UnregisterAgent", response::hold());
    start_running({"0000"});
    agent->send_signal(SIGINT);
    agent->send_signal(SIGINT);
    ASSERT_TRUE(daemon->wait_for_call("UnregisterAgent", wait_limit));
    // If the agent had gone back to the default action by now, this interrupt would kill it and
    // the expected status 0 would not come.
    agent->send_signal(SIGINT);
    daemon->answer_held("UnregisterAgent", response::ok());
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(daemon->calls("UnregisterAgent").size(), 1U);
    EXPECT_EQ(agent->err(), "");
}

// Pairing mode never sends RegisterAgent, so there is nothing to take back. The pairing request is
// still unanswered when the signal comes, and the status is 0 all the same.
TEST_F(driver, signal_in_pairing_mode_exits_zero_without_unregistering)
{
    start_pairing({"0000", "00:11:22:33:44:55"});
    agent->send_signal(SIGTERM);
    EXPECT_EQ(exit_status(), 0);
    EXPECT_TRUE(daemon->calls("UnregisterAgent").empty());
    EXPECT_EQ(agent->err(), "");
}

TEST_F(driver, unregistration_refused_is_reported_and_exit_is_still_zero)
{
    daemon->set_response("UnregisterAgent", response::error("org.vorra.Error.DoesNotExist", "No such agent"));
    start_running({"0000"});
    agent->send_signal(SIGTERM);
    EXPECT_EQ(exit_status(), 0);
    // The first line says what failed and the second is the error's message. The error's name is
    // not printed.
    EXPECT_EQ(agent->err(), "Can't unregister agent\nNo such agent\n");
}

// A refused registration is final, unlike a failed adapter lookup, which is tried again. As
// nothing was registered, no UnregisterAgent may follow.
TEST_F(driver, registration_refused_ends_with_status_one)
{
    daemon->set_response("RegisterAgent", response::error("org.vorra.Error.AlreadyExists", "Agent already registered"));
    start({"0000"});
    EXPECT_EQ(exit_status(), 1);
    EXPECT_EQ(agent->out(), "");
    EXPECT_EQ(agent->err(), "Can't register agent\nAgent already registered\n");
    EXPECT_TRUE(daemon->calls("UnregisterAgent").empty());
}

TEST_F(driver, signal_while_waiting_for_adapter_takes_default_action)
{
    daemon->set_default_adapter_missing();
    start({"0000"});
    // Seeing this text proves that the agent is inside the wait. A signal sent earlier could hit
    // start-up, and one sent after registration would lead to an orderly exit with status 0.
    ASSERT_TRUE(agent->wait_for_err("Waiting for adapter...\n", wait_limit));
    agent->send_signal(SIGTERM);
    const auto result = wait_exit();
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_TRUE(daemon->calls("RegisterAgent").empty());
    EXPECT_TRUE(daemon->calls("UnregisterAgent").empty());
}

TEST_F(driver, waits_for_default_adapter_once_a_second)
{
    daemon->set_default_adapter_missing();
    start({"0000"});
    // The last argument is the number of calls to pass over, so 2 waits for the third lookup. The
    // answer changes after that, and a fourth lookup gives the pause check the four entries it
    // needs.
    ASSERT_TRUE(daemon->wait_for_call("DefaultAdapter", wait_limit, 2));
    daemon->set_response("DefaultAdapter", response::ok(value::object_path("/org/vorra/hci7")));
    EXPECT_EQ(required_call("RegisterAgent").path, "/org/vorra/hci7");

    const auto lookups = daemon->calls("DefaultAdapter");
    expect_about_once_a_second(lookups);
    const std::string attempt = "Can't get default adapter\nNo such adapter\nWaiting for adapter...\n";
    std::string expected;
    // Starts at 1 because the last lookup succeeds and prints nothing: four lookups leave three
    // copies of the text.
    for (std::size_t i = 1; i < lookups.size(); ++i)
        expected += attempt;
    EXPECT_EQ(agent->err(), expected);
    EXPECT_EQ(agent->out(), "");
}

TEST_F(driver, waits_for_a_daemon_that_appears_later)
{
    // Replaces the daemon with one that is connected but does not own its name yet. Until
    // own_name() below, the bus itself answers the lookups with an error.
    daemon = std::make_unique<fake_vorra::fake_daemon>(bus.address(), false);
    start({"0000"});
    ASSERT_TRUE(agent->wait_for_err("Waiting for adapter...\n", wait_limit));
    ASSERT_TRUE(daemon->own_name());
    ASSERT_TRUE(daemon->wait_for_call("RegisterAgent", wait_limit));
    const std::string err = agent->err();
    // Searching backwards from position 0 can only match at the start, so this asks whether the
    // text begins so. The number of attempts depends on timing, so only the first attempt and the
    // end are fixed.
    EXPECT_EQ(err.rfind("Can't get default adapter\nThe name org.vorra was not provided by any .service files\n"
                        "Waiting for adapter...\n",
                        0),
              0U)
        << err;
    // "Waiting for adapter...\n" is 23 characters long. The text was already seen above, so err
    // cannot be shorter and the subtraction cannot wrap.
    EXPECT_EQ(err.substr(err.size() - 23), "Waiting for adapter...\n");
}

TEST_F(driver, named_adapter_is_found_and_default_never_asked)
{
    // Set before the start, so the first lookup succeeds. The empty error text at the end shows
    // that there was no waiting round.
    daemon->set_adapter("hci1", response::ok(value::object_path("/org/vorra/hci1")));
    start_running({"--adapter", "hci1", "0000"});
    EXPECT_EQ(daemon->calls("FindAdapter").at(0).args, (std::vector<value>{value::string("hci1")}));
    EXPECT_EQ(daemon->calls("FindAdapter").at(0).path, "/");
    EXPECT_EQ(daemon->calls("RegisterAgent").at(0).path, "/org/vorra/hci1");
    EXPECT_TRUE(daemon->calls("DefaultAdapter").empty());
    EXPECT_EQ(agent->err(), "");
}

TEST_F(driver, unknown_named_adapter_is_waited_for)
{
    start({"-a", "hci9", "0000"});
    ASSERT_TRUE(daemon->wait_for_call("FindAdapter", wait_limit, 2));
    daemon->set_adapter("hci9", response::ok(value::object_path("/org/vorra/hci9")));
    EXPECT_EQ(required_call("RegisterAgent").path, "/org/vorra/hci9");
    EXPECT_TRUE(daemon->calls("DefaultAdapter").empty());
    expect_about_once_a_second(daemon->calls("FindAdapter"));
    const std::string attempt = "Can't find adapter hci9\nNo such adapter\nWaiting for adapter...\n";
    // All lookups but the last one failed. The named lookup follows the same rhythm as the default
    // one and never falls back to asking for the default adapter.
    const std::size_t failed = daemon->calls("FindAdapter").size() - 1;
    std::string expected;
    for (std::size_t i = 0; i < failed; ++i)
        expected += attempt;
    EXPECT_EQ(agent->err(), expected);
}

TEST_F(driver, empty_adapter_name_is_a_name)
{
    daemon->set_adapter("", response::ok(value::object_path("/org/vorra/unnamed")));
    start_running({"-a", "", "0000"});
    EXPECT_EQ(daemon->calls("FindAdapter").at(0).args, (std::vector<value>{value::string("")}));
    EXPECT_TRUE(daemon->calls("DefaultAdapter").empty());
    EXPECT_EQ(daemon->calls("RegisterAgent").at(0).path, "/org/vorra/unnamed");
}

TEST_F(driver, adapter_reply_of_wrong_type_is_retried)
{
    // The text is a valid path, but it is sent as a string. The type alone makes the lookup fail,
    // and the agent then waits and asks again as if there were no adapter.
    daemon->set_response("DefaultAdapter", response::ok(value::string(fake_vorra::default_adapter_path)));
    start({"0000"});
    // The wrong answer has to be used and reported before it is replaced. Otherwise the agent
    // might see only the good one, and the expected error text would be missing.
    ASSERT_TRUE(agent->wait_for_err("Waiting for adapter...\n", wait_limit));
    daemon->set_response("DefaultAdapter", response::ok(value::object_path(fake_vorra::default_adapter_path)));
    ASSERT_TRUE(daemon->wait_for_call("RegisterAgent", wait_limit));
    // libdbus ends this message with a line end of its own.
    EXPECT_EQ(agent->err(), "Can't get reply arguments\n"
                            "Argument 0 is specified to be of type \"object_path\", but is actually of type "
                            "\"string\"\n\n"
                            "Waiting for adapter...\n");
}

// libdbus refuses every message to the reserved local path and to any path
// that begins with its text, and the bus drops a peer that sends one: such
// an adapter path is a daemon's fault, and the wait goes on. One path in
// each round.
TEST_F(driver, reserved_adapter_path_is_a_failed_lookup_and_never_goes_on_the_bus)
{
    const std::vector<std::string> reserved{"/org/freedesktop/DBus/Local", "/org/freedesktop/DBus/Local/hci0",
                                            "/org/freedesktop/DBus/LocalAdapter"};
    // Every lookup now stays open until answer_held(), so the test decides which path each round
    // gets, however fast the agent asks.
    daemon->set_response("DefaultAdapter", response::hold());
    start({"0000"});
    std::string expected;
    for (std::size_t round = 0; round < reserved.size(); ++round) {
        // Passes over the rounds already answered: round 0 waits for the first lookup, round 2 for
        // the third. After the loop, reserved.size() is 3 and the fourth lookup gets a usable
        // path.
        ASSERT_TRUE(daemon->wait_for_call("DefaultAdapter", wait_limit, round));
        ASSERT_TRUE(daemon->answer_held("DefaultAdapter", response::ok(value::object_path(reserved[round]))));
        expected += "Can't get reply arguments\nObject path " + reserved[round] +
                    " is reserved for the bus's local use\nWaiting for adapter...\n";
    }
    ASSERT_TRUE(daemon->wait_for_call("DefaultAdapter", wait_limit, reserved.size()));
    ASSERT_TRUE(
        daemon->answer_held("DefaultAdapter", response::ok(value::object_path(fake_vorra::default_adapter_path))));
    wait_announced();
    // One registration in all, on the usable path, so none of the three reserved paths led to a
    // call. The clean exit that follows shows the agent kept its connection.
    EXPECT_EQ(daemon->calls("RegisterAgent").size(), 1U);
    EXPECT_EQ(daemon->calls("RegisterAgent").at(0).path, fake_vorra::default_adapter_path);
    agent->send_signal(SIGTERM);
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(agent->err(), expected);
    EXPECT_EQ(agent->out(), "");
}

TEST_F(driver, adapter_reply_with_extra_arguments_is_accepted_exactly)
{
    // Only the first argument of the reply counts, and the two after it do not make it an error.
    // The path must be used whole, including its "_x" ending.
    daemon->set_response("DefaultAdapter", response::ok(value::object_path("/org/vorra/hci0_x"), value::string("extra"),
                                                        value::uint32(7)));
    start_running({"0000"});
    EXPECT_EQ(daemon->calls("RegisterAgent").at(0).path, "/org/vorra/hci0_x");
    EXPECT_EQ(agent->err(), "");
}

TEST_F(driver, pairing_request_carries_device_path_and_capability)
{
    // The second positional argument turns on pairing, and a third one has no effect. In the
    // request the device comes first, then the agent's path, then the capability.
    start_pairing({"-c", "KeyboardDisplay", "0000", "00:11:22:33:44:55", "ignored"});
    const auto pairing = daemon->calls("CreatePairedDevice").at(0);
    EXPECT_EQ(pairing.path, fake_vorra::default_adapter_path);
    EXPECT_EQ(pairing.interface, fake_vorra::adapter_interface);
    EXPECT_EQ(pairing.args,
              (std::vector<value>{value::string("00:11:22:33:44:55"), value::object_path(pid_path(agent->pid())),
                                  value::string("KeyboardDisplay")}));
    EXPECT_TRUE(daemon->calls("RegisterAgent").empty());
}

TEST_F(driver, option_after_passkey_is_the_device)
{
    // Before the passkey "-r" would be an option. After it, parsing has ended and the same text is
    // the device, sent on unchanged without any check of its form.
    start_pairing({"0000", "-r"});
    EXPECT_EQ(daemon->calls("CreatePairedDevice").at(0).args.at(0), value::string("-r"));
    // Reject mode stayed off.
    const auto reply = call_agent("RequestPinCode", {value::object_path(device_path)});
    EXPECT_EQ(reply.args, (std::vector<value>{value::string("0000")}));
}

TEST_F(driver, pairing_success_ends_with_status_zero_silently)
{
    start_pairing({"0000", "00:11:22:33:44:55"});
    ASSERT_TRUE(daemon->answer_held("CreatePairedDevice", response::ok()));
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(agent->out(), "");
    EXPECT_EQ(agent->err(), "");
    EXPECT_TRUE(daemon->calls("UnregisterAgent").empty());
}

// The same steps as in the successful pairing, but with an error as the answer. The reason goes to
// standard error, and the status tells a caller that no pairing was made.
TEST_F(driver, pairing_refused_ends_with_status_one_and_the_reason)
{
    start_pairing({"0000", "00:11:22:33:44:55"});
    ASSERT_TRUE(daemon->answer_held("CreatePairedDevice",
                                    response::error("org.vorra.Error.AuthenticationFailed", "Authentication Failed")));
    EXPECT_EQ(exit_status(), 1);
    EXPECT_EQ(agent->out(), "");
    EXPECT_EQ(agent->err(), "Can't create paired device\nAuthentication Failed\n");
    EXPECT_TRUE(daemon->calls("UnregisterAgent").empty());
}

// A daemon that goes away ends registration mode normally, with status 0. There is no one left to
// unregister with, so that call is left out.
TEST_F(driver, daemon_leaving_ends_registration_mode_with_zero)
{
    start_running({"0000"});
    daemon->drop_name();
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(agent->err(), "Agent has been terminated\n");
    EXPECT_TRUE(daemon->calls("UnregisterAgent").empty());
}

// The message is the same as in registration mode but the status is 1, because the pairing that
// was asked for never finished.
TEST_F(driver, daemon_leaving_before_pairing_reply_ends_with_one)
{
    start_pairing({"0000", "00:11:22:33:44:55"});
    daemon->drop_name();
    EXPECT_EQ(exit_status(), 1);
    EXPECT_EQ(agent->err(), "Agent has been terminated\n");
}

TEST_F(driver, daemon_killed_during_pairing_ends_with_one)
{
    start_pairing({"0000", "00:11:22:33:44:55"});
    daemon->disconnect();
    EXPECT_EQ(exit_status(), 1);
    const std::string err = agent->err();
    // When a peer drops off, the bus reports that its name has no owner and also answers the open
    // call with an error. Either may be handled first, so both texts are right, and the status is
    // 1 in both cases.
    EXPECT_TRUE(err == "Agent has been terminated\n" ||
                err == "Can't create paired device\nMessage recipient disconnected from message bus without replying\n")
        << err;
}

// The bus itself goes, under the agent and the daemon alike.
class lost_bus : public agent_fixture, public ::testing::WithParamInterface<bool> {};

TEST_P(lost_bus, ends_either_mode_with_one)
{
    // True selects pairing and false registration. Unlike a daemon that leaves, a lost bus gives
    // status 1 in both modes and prints nothing.
    if (GetParam())
        start_pairing({"0000", "dev"});
    else
        start_running({"0000"});
    bus.stop();
    EXPECT_EQ(exit_status(), 1);
    EXPECT_EQ(agent->err(), "");
}

// The generator gives the two runs readable names. GoogleTest would otherwise number them 0 and 1.
INSTANTIATE_TEST_SUITE_P(modes, lost_bus, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "pairing" : "registration");
                         });

TEST_F(driver, new_owner_or_another_name_does_not_end_the_run)
{
    start_running({"0000"});
    fake_vorra::bus_client other(bus.address());
    // This name begins with the daemon's own name, and the next one lies below it in the same
    // namespace. Comparing only the beginning of the name would take either release for the
    // daemon's departure.
    ASSERT_TRUE(other.request_name("org.vorraX", DBUS_NAME_FLAG_DO_NOT_QUEUE));
    other.release_name("org.vorraX");
    ASSERT_TRUE(other.request_name("org.vorra.other", DBUS_NAME_FLAG_DO_NOT_QUEUE));
    other.release_name("org.vorra.other");
    fake_vorra::fake_daemon successor(bus.address(), false);
    // The name passes straight from one owner to the next, so the bus reports a change of owner
    // with a new owner present. Only a name left with no owner may end the run.
    ASSERT_TRUE(successor.own_name(DBUS_NAME_FLAG_REPLACE_EXISTING | DBUS_NAME_FLAG_DO_NOT_QUEUE));
    expect_serving_silently();
    agent->send_signal(SIGTERM);
    EXPECT_EQ(exit_status(), 0);
}

TEST_F(driver, spoofed_name_owner_changed_does_not_end_the_run)
{
    start_running({"0000"});
    fake_vorra::bus_client spoofer(bus.address());
    // The same three values as in the bus's own signal: the name, its old owner and its new owner.
    // The content is therefore right, and only the sender differs.
    const std::vector<value> gone{value::string(fake_vorra::daemon_name), value::string(daemon->unique_name()),
                                  value::string("")};
    // Sent first to everyone and then to the agent by name, since a message with a destination
    // arrives whatever match rules the agent has set. The bus fills in the real sender both times,
    // which is how the agent can tell these from its own signals.
    spoofer.send_signal(std::nullopt, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", gone);
    spoofer.send_signal(agent_name, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", gone);
    expect_serving_silently();
}

TEST_F(driver, passkey_is_hidden_from_the_process_arguments)
{
    if (harness::agent_runs_under_prefix())
        GTEST_SKIP() << "/proc shows the emulator's or valgrind's arguments, not the agent's";
    // A device is given, so the agent pairs instead of registering, and the call that shows it is
    // running is CreatePairedDevice.
    start_running({"-c", "KeyboardOnly", "s3cr3t-pin", "00:11:22:33:44:55"}, "CreatePairedDevice");
    std::ifstream file("/proc/" + std::to_string(agent->pid()) + "/cmdline", std::ios::binary);
    // Reads to the end of the file byte by byte, because the arguments in it are separated by zero
    // bytes.
    const std::string cmdline{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Zero bytes in the passkey's place, which ps shows as blanks.
    using namespace std::string_literals;
    const std::string hidden(std::strlen("s3cr3t-pin"), '\0');
    // The s suffix keeps zero bytes that a plain C string would end at. The last separator is a
    // literal of its own because "\0" followed directly by the device's "00" would be read as the
    // single octal escape "\000" and swallow both digits.
    EXPECT_EQ(cmdline, harness::agent_binary() + "\0-c\0KeyboardOnly\0"s + hidden + "\0"s + "00:11:22:33:44:55\0"s);
    // The daemon still gets the real passkey.
    const auto reply = call_agent("RequestPinCode", {value::object_path(device_path)});
    EXPECT_EQ(reply.args, (std::vector<value>{value::string("s3cr3t-pin")}));
}

} // namespace
