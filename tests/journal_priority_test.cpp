// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// Standard error as the journal's stream: when $JOURNAL_STREAM names it, each
// diagnostic is an entry of its own, every line of it marked with the
// priority of what it says (error: the run ends with status 1 because of it;
// warning: a fault that the run survives; notice: a normal end and the first
// round of the adapter wait; info: the wait's later rounds), whether standard
// output shares the stream or not. Anywhere else the bytes do not change.
#include "harness/agent_fixture.h"
#include "harness/case_name.h"
#include "harness/journal_stream.h"

#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace agent_test;
using fake_vorra::response;

constexpr char pairing_device[] = "00:11:22:33:44:55";
// The daemon's default adapter missing, one round of the wait.
constexpr char missing_adapter_round[] = "Can't get default adapter\nNo such adapter\nWaiting for adapter...\n";

// Each line of text marked with the priority digit.
std::string marked(char digit, const std::string& text)
{
    std::string result;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        result += std::string("<") + digit + ">" + text.substr(at, next - at);
        at = next;
    }
    return result;
}

class journal_priority : public agent_fixture {
protected:
    harness::journal_pipe journal;

    // The test itself may run under a service manager.
    journal_priority() { ::unsetenv("JOURNAL_STREAM"); }

    // The agent with its standard error on the journal's stream, and its
    // standard output too when `shared`, as a unit's default has it.
    void start_on_journal(std::vector<std::string> args, const std::string& bus_address, bool shared = false)
    {
        start_on_journal_named(std::move(args), bus_address, journal.journal_stream(), shared);
    }

    void start_on_journal_named(std::vector<std::string> args, const std::string& bus_address,
                                const std::string& journal_stream, bool shared = false)
    {
        testbed::command what =
            harness::agent_command(std::move(args), bus_address, {{"JOURNAL_STREAM", journal_stream}});
        what.err_fd = journal.agent_end();
        if (shared)
            what.out_fd = journal.agent_end();
        start(std::move(what));
        journal.close_test_end();
    }
};

// What the test does with the agent once it has started.
enum class session {
    // The agent ends by itself.
    none,
    // A call whose arguments the agent cannot read, then a Release.
    unreadable_call_then_release,
    // SIGTERM, after which the daemon refuses the unregistration.
    terminated,
    // The daemon answers the pairing request with an error.
    pairing_refused,
    // The daemon leaves the bus.
    daemon_leaves,
    // The bus goes while the adapter lookup waits for its answer.
    bus_goes_during_lookup,
};

struct journal_case {
    const char* name;
    std::vector<std::string> args;
    session what;
    int status;
    // Exactly what reaches the journal; AGENT stands for the agent's path.
    std::string journal;
    // The error text with which the daemon refuses the registration, or the
    // unregistration when the session terminates the agent.
    std::optional<std::string> refusal = std::nullopt;
    bool on_dead_bus = false;
};

void PrintTo(const journal_case& c, std::ostream* out)
{
    *out << c.name;
}

class journal_entries : public journal_priority, public ::testing::WithParamInterface<journal_case> {
protected:
    void run(const journal_case& c)
    {
        if (c.refusal) {
            daemon->set_response(c.what == session::terminated ? "UnregisterAgent" : "RegisterAgent",
                                 response::error("org.vorra.Error.Failed", *c.refusal));
        }
        if (c.what == session::bus_goes_during_lookup)
            daemon->set_response("DefaultAdapter", response::hold());
        start_on_journal(c.args, c.on_dead_bus ? dead_bus : bus.address());
        const bool pairing = c.args.size() > 1 && c.args.back() == pairing_device;
        switch (c.what) {
        case session::none:
            return;
        case session::unreadable_call_then_release:
            wait_announced();
            call_agent("RequestPinCode", {value::string("not a path")});
            call_agent("Release");
            return;
        case session::terminated:
            wait_announced();
            agent->send_signal(SIGTERM);
            return;
        case session::pairing_refused:
            wait_announced("CreatePairedDevice");
            ASSERT_TRUE(
                daemon->answer_held("CreatePairedDevice",
                                    response::error("org.vorra.Error.AuthenticationFailed", "Authentication Failed")));
            return;
        case session::daemon_leaves:
            wait_announced(pairing ? "CreatePairedDevice" : "RegisterAgent");
            daemon->drop_name();
            return;
        case session::bus_goes_during_lookup:
            ASSERT_TRUE(daemon->wait_for_call("DefaultAdapter", wait_limit));
            bus.stop();
            return;
        }
    }
};

TEST_P(journal_entries, carry_the_priority_of_what_they_say)
{
    const journal_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(run(c));
    EXPECT_EQ(exit_status(), c.status);
    std::string expected = c.journal;
    if (const auto at = expected.find("AGENT"); at != std::string::npos)
        expected.replace(at, 5, harness::agent_binary());
    EXPECT_EQ(journal.read_all(), expected);
    EXPECT_EQ(agent->out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    table, journal_entries,
    ::testing::Values(
        // Without a line end of their own, the two diagnostics would run into
        // one line, and the next into the line after it.
        journal_case{"unreadable_call_warning_release_notice",
                     {passkey},
                     session::unreadable_call_then_release,
                     0,
                     "<4>Invalid arguments for RequestPinCode method\n<5>Agent has been released\n"},
        journal_case{"refused_registration_error",
                     {passkey},
                     session::none,
                     1,
                     "<3>Can't register agent\n<3>Agent already registered\n",
                     "Agent already registered"},
        journal_case{"error_text_of_several_lines",
                     {passkey},
                     session::none,
                     1,
                     "<3>Can't register agent\n<3>first line\n<3>second line\n",
                     "first line\nsecond line"},
        journal_case{"error_text_ending_in_a_line_end",
                     {passkey},
                     session::none,
                     1,
                     "<3>Can't register agent\n<3>the text\n<3>\n",
                     "the text\n"},
        journal_case{"empty_error_text", {passkey}, session::none, 1, "<3>Can't register agent\n<3>\n", ""},
        journal_case{
            "error_text_of_one_character", {passkey}, session::none, 1, "<3>Can't register agent\n<3>x\n", "x"},
        journal_case{"refused_unregistration_warning",
                     {passkey},
                     session::terminated,
                     0,
                     "<4>Can't unregister agent\n<4>No such agent\n",
                     "No such agent"},
        journal_case{"refused_pairing_error",
                     {passkey, pairing_device},
                     session::pairing_refused,
                     1,
                     "<3>Can't create paired device\n<3>Authentication Failed\n"},
        journal_case{"daemon_leaving_notice", {passkey}, session::daemon_leaves, 0, "<5>Agent has been terminated\n"},
        journal_case{"daemon_leaving_unanswered_pairing_error",
                     {passkey, pairing_device},
                     session::daemon_leaves,
                     1,
                     "<3>Agent has been terminated\n"},
        journal_case{"bus_gone_during_lookup_error",
                     {passkey},
                     session::bus_goes_during_lookup,
                     1,
                     "<3>Can't get default adapter\n<3>Connection was disconnected before a reply was received\n"},
        journal_case{"no_bus_error", {passkey}, session::none, 1, "<3>Can't get on system bus\n", std::nullopt, true},
        journal_case{"invalid_path_error", {"-p", "relative", passkey}, session::none, 1, "<3>Invalid path\n"},
        journal_case{"invalid_passkey_error", {"\xff"}, session::none, 1, "<3>Invalid passkey\n"},
        journal_case{"option_parser_error",
                     {"--frobnicate", passkey},
                     session::none,
                     1,
                     "<3>AGENT: unrecognized option '--frobnicate'\n"}),
    harness::case_name{});

// A routine wait writes nothing at warning or above: its first round at
// notice, so that the wait is seen once there, every later round at info.
// Each line reaches the journal as it is written.
TEST_F(journal_priority, an_adapter_wait_is_a_notice_once_then_info)
{
    daemon->set_default_adapter_missing();
    start_on_journal({passkey}, bus.address());
    const std::string first_round = marked('5', missing_adapter_round);
    ASSERT_TRUE(journal.wait_for(first_round + marked('6', missing_adapter_round), wait_limit))
        << "the agent waits, and has not written its rounds";
    daemon->set_response("DefaultAdapter", response::ok(value::object_path(fake_vorra::default_adapter_path)));
    wait_announced();
    agent->send_signal(SIGTERM);
    EXPECT_EQ(exit_status(), 0);
    const std::size_t later_rounds = daemon->calls("DefaultAdapter").size() - 2;
    std::string expected = first_round;
    for (std::size_t i = 0; i < later_rounds; ++i)
        expected += marked('6', missing_adapter_round);
    EXPECT_EQ(journal.read_all(), expected);
}

// A daemon's fault in every round; the round's own line keeps the wait's
// priority.
TEST_F(journal_priority, a_reply_of_the_wrong_type_is_a_warning_in_every_round)
{
    daemon->set_response("DefaultAdapter", response::ok(value::string(fake_vorra::default_adapter_path)));
    start_on_journal({passkey}, bus.address());
    ASSERT_TRUE(daemon->wait_for_call("DefaultAdapter", wait_limit, 1));
    daemon->set_response("DefaultAdapter", response::ok(value::object_path(fake_vorra::default_adapter_path)));
    wait_announced();
    agent->send_signal(SIGTERM);
    EXPECT_EQ(exit_status(), 0);
    // libdbus ends this message with a line end of its own.
    const std::string fault = marked('4', "Can't get reply arguments\n"
                                          "Argument 0 is specified to be of type \"object_path\", but is actually of "
                                          "type \"string\"\n\n");
    const std::size_t rounds = daemon->calls("DefaultAdapter").size() - 1;
    std::string expected = fault + "<5>Waiting for adapter...\n";
    for (std::size_t i = 1; i < rounds; ++i)
        expected += fault + "<6>Waiting for adapter...\n";
    EXPECT_EQ(journal.read_all(), expected);
}

// Standard output and standard error as one stream, as a unit has them by
// default: the progress lines carry no mark, and the diagnostics still begin
// and end lines of their own.
TEST_F(journal_priority, a_stream_shared_with_standard_output_keeps_every_priority)
{
    start_on_journal({passkey}, bus.address(), true);
    wait_announced();
    call_agent("RequestPinCode", {value::string("not a path")});
    call_agent("RequestPinCode", {value::object_path(device_path)});
    call_agent("Authorize", {value::object_path(device_path)});
    call_agent("Cancel");
    call_agent("Release");
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(journal.read_all(), "<4>Invalid arguments for RequestPinCode method\n" +
                                      progress_line("RequestPinCode", {value::object_path(device_path)}) +
                                      "<4>Invalid arguments for Authorize method\n" + progress_line("Cancel") +
                                      "<5>Agent has been released\n");
}

// The journal cuts a longer line into pieces and reads a mark off the first
// alone, so the agent ends its lines before that limit, each piece marked,
// and cuts no character of several bytes.
TEST_F(journal_priority, a_line_longer_than_the_journal_takes_is_marked_in_every_piece)
{
    constexpr std::size_t journal_line_limit = std::size_t{48} * 1024;
    std::string text;
    while (text.size() < 3 * journal_line_limit)
        text += "line of an error text \xc3\xa4\xe2\x82\xac ";
    daemon->set_response("RegisterAgent", response::error("org.vorra.Error.Failed", text));
    start_on_journal({passkey}, bus.address());
    // More than a pipe holds: read as it comes.
    const std::string written = journal.read_all();
    EXPECT_EQ(exit_status(), 1);
    const std::string heading = "<3>Can't register agent\n";
    ASSERT_EQ(written.rfind(heading, 0), 0U) << written.substr(0, 100);
    std::string joined;
    std::size_t pieces = 0;
    for (std::size_t at = heading.size(); at < written.size(); ++pieces) {
        const std::size_t end = written.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "the last line has no line end";
        const std::string line = written.substr(at, end - at);
        EXPECT_LT(line.size() + 1, journal_line_limit + 1) << "piece " << pieces;
        ASSERT_EQ(line.rfind("<3>", 0), 0U) << "piece " << pieces;
        const std::string content = line.substr(3);
        EXPECT_TRUE(dbus_validate_utf8(content.c_str(), nullptr)) << "piece " << pieces << " cuts a character";
        joined += content;
        at = end + 1;
    }
    EXPECT_GE(pieces, 4U);
    EXPECT_EQ(joined, text);
}

struct elsewhere_case {
    const char* name;
    // What JOURNAL_STREAM holds; STREAM stands for the pipe's device and inode.
    std::string journal_stream;
};

class not_the_journal : public journal_priority, public ::testing::WithParamInterface<elsewhere_case> {};

TEST_P(not_the_journal, leaves_the_bytes_as_they_are)
{
    std::string journal_stream = GetParam().journal_stream;
    if (const auto at = journal_stream.find("STREAM"); at != std::string::npos)
        journal_stream.replace(at, 6, journal.journal_stream());
    daemon->set_response("RegisterAgent", response::error("org.vorra.Error.AlreadyExists", "Agent already registered"));
    start_on_journal_named({"0000"}, bus.address(), journal_stream);
    EXPECT_EQ(exit_status(), 1);
    EXPECT_EQ(journal.read_all(), "Can't register agent\nAgent already registered\n");
}

INSTANTIATE_TEST_SUITE_P(cases, not_the_journal,
                         ::testing::Values(elsewhere_case{"empty", ""}, elsewhere_case{"not_numbers", "journal"},
                                           elsewhere_case{"another_inode", "1:2"},
                                           elsewhere_case{"trailing_text", "STREAM:3"},
                                           elsewhere_case{"no_inode", "1:"}),
                         harness::case_name{});

} // namespace
