// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The command-line phase: every way it ends the process, checked byte for
// byte. The bus address is dead, so a command line that got past this phase
// would show "Can't get on system bus" instead.
#include "harness/agent_fixture.h"
#include "harness/case_name.h"

#include <string>
#include <vector>

namespace {

using namespace agent_test;

// One row of the table: the arguments given to the agent, and the exact output, error text and
// exit status it must end with. The test body has no branches, so new behaviour is covered by
// adding a row.
struct command_line_case {
    const char* name;
    std::vector<std::string> args;
    // Compared as it stands: the program name is put in only for err, so a "%s" here would be
    // taken literally.
    std::string out;
    // "%s" stands for the program name that the C library's parser prints.
    std::string err;
    int status;
};

// Works on its own copy and replaces the first "%s" only. For "%s: invalid option -- 'x'\n" the
// match is at 0 and two characters give way to the binary's name; "Invalid path\n" has no match
// and comes back unchanged.
std::string with_program_name(std::string text)
{
    const auto at = text.find("%s");
    // Without this check, std::string::replace would throw std::out_of_range for a text that has
    // no "%s".
    if (at != std::string::npos)
        text.replace(at, 2, harness::agent_binary());
    return text;
}

class command_line : public ::testing::TestWithParam<command_line_case> {};

TEST_P(command_line, ends_with_exact_texts_and_status)
{
    const command_line_case& c = GetParam();
    testbed::child_process agent(harness::agent_command(c.args, dead_bus));
    const exit_result result = wait_exit(agent);
    // The exit status means something only after a normal exit. If a signal ended the agent, the
    // test stops here and names the signal instead of reporting misleading differences below.
    ASSERT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(agent.out(), c.out);
    EXPECT_EQ(agent.err(), with_program_name(c.err));
}

// Neither byte can occur in valid UTF-8, so the text is refused wherever it is checked. It holds
// no zero byte before its end, so it passes whole as a process argument.
constexpr char bad_utf8[] = "\xff\xfe";

// Options are judged in the order they are read, and the first that ends the run decides: "-h -x"
// prints the usage with status 0, "-x -h" complains with status 1. A bad path is reported even
// when the passkey is missing too. Parsing stops at the first positional argument, so "0000 -x -h"
// gets as far as the bus. The usage text goes to standard output in both its uses, and only the
// status tells a request for help (0) from missing arguments (1). GoogleTest needs unique names of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    cases, command_line,
    ::testing::Values(
        command_line_case{"no_arguments", {}, usage_text, "", 1},
        command_line_case{"short_help", {"-h"}, usage_text, "", 0},
        command_line_case{"long_help", {"--help"}, usage_text, "", 0},
        command_line_case{"help_prefix", {"--he"}, usage_text, "", 0},
        command_line_case{"help_before_bad_option", {"-h", "-x"}, usage_text, "", 0},
        command_line_case{"help_before_bad_path", {"-h", "-p", "relative"}, usage_text, "", 0},
        command_line_case{"help_with_passkey", {"-r", "-h", "0000"}, usage_text, "", 0},
        command_line_case{"bad_option_before_help", {"-x", "-h"}, "", "%s: invalid option -- 'x'\n", 1},
        command_line_case{"unknown_long_option", {"--verbose", "0000"}, "", "%s: unrecognized option '--verbose'\n", 1},
        command_line_case{"twelve_letter_capabilities",
                          {"--capabilities", "KeyboardOnly", "0000"},
                          "",
                          "%s: unrecognized option '--capabilities'\n",
                          1},
        command_line_case{
            "reject_with_value", {"--reject=yes", "0000"}, "", "%s: option '--reject' doesn't allow an argument\n", 1},
        command_line_case{"help_with_value", {"--help=1"}, "", "%s: option '--help' doesn't allow an argument\n", 1},
        command_line_case{"short_option_without_argument", {"-p"}, "", "%s: option requires an argument -- 'p'\n", 1},
        command_line_case{
            "long_option_without_argument", {"--delay"}, "", "%s: option '--delay' requires an argument\n", 1},
        command_line_case{"relative_path", {"-p", "agent", "0000"}, "", "Invalid path\n", 1},
        command_line_case{"empty_path", {"--path=", "0000"}, "", "Invalid path\n", 1},
        command_line_case{"bad_path_before_help", {"-p", "x", "-h"}, "", "Invalid path\n", 1},
        command_line_case{"bad_path_without_passkey", {"-p", "x"}, "", "Invalid path\n", 1},
        command_line_case{"path_with_empty_element", {"-p", "/org//agent", "0000"}, "", "Invalid path\n", 1},
        command_line_case{"path_with_trailing_slash", {"-p", "/org/agent/", "0000"}, "", "Invalid path\n", 1},
        command_line_case{"path_with_bad_character", {"-p", "/org/agent-1", "0000"}, "", "Invalid path\n", 1},
        command_line_case{
            "reserved_local_path", {"-p", "/org/freedesktop/DBus/Local", "0000"}, "", "Invalid path\n", 1},
        command_line_case{
            "below_the_reserved_path", {"-p", "/org/freedesktop/DBus/Local/agent", "0000"}, "", "Invalid path\n", 1},
        command_line_case{
            "reserved_path_continued", {"-p", "/org/freedesktop/DBus/LocalAgent", "0000"}, "", "Invalid path\n", 1},
        command_line_case{"adapter_not_utf8", {"-a", bad_utf8, "-h"}, "", "Invalid adapter name\n", 1},
        command_line_case{"capability_not_utf8", {"-c", bad_utf8, "0000"}, "", "Invalid capability\n", 1},
        command_line_case{"passkey_not_utf8", {bad_utf8}, "", "Invalid passkey\n", 1},
        command_line_case{"device_not_utf8", {"0000", bad_utf8}, "", "Invalid device\n", 1},
        command_line_case{"options_only", {"-r", "-d", "5", "--path=/x"}, usage_text, "", 1},
        command_line_case{"double_hyphen_only", {"--"}, usage_text, "", 1},
        command_line_case{"passkey_reaches_bus", {"0000"}, "", no_bus, 1},
        command_line_case{"empty_passkey_accepted", {""}, "", no_bus, 1},
        command_line_case{"hyphen_passkey_after_double_hyphen", {"--", "-1234"}, "", no_bus, 1},
        command_line_case{"option_after_passkey_is_positional", {"0000", "-x", "-h"}, "", no_bus, 1},
        command_line_case{"root_path_valid", {"-p", "/", "0000"}, "", no_bus, 1},
        command_line_case{"every_option",
                          {"-a", "hci0", "-p", "/a/b", "-c", "NoInputNoOutput", "-d", "2", "-r", "0000"},
                          "",
                          no_bus,
                          1}),
    harness::case_name{});

} // namespace
