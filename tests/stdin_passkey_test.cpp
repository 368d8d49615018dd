// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The passkey argument "-": the passkey is the first line of standard input,
// refused with "Invalid passkey" before the bus is touched when it is no fit
// passkey, and otherwise answered to PIN code and passkey requests exactly as
// a passkey argument would be. Every other passkey argument is unchanged.
#include "harness/agent_fixture.h"
#include "harness/case_name.h"
#include "testbed/pseudo_terminal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace agent_test;

constexpr char pairing_device[] = "00:11:22:33:44:55";

// What the agent's standard input reads: a file that holds exactly these
// bytes, from its start; none: a directory, which cannot be read (EISDIR).
class input_file {
public:
    explicit input_file(const std::optional<std::string>& bytes)
    {
        if (!bytes) {
            fd_ = testbed::unique_fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (fd_.get() < 0)
                throw std::runtime_error("cannot open /");
            return;
        }
        fd_ = testbed::unique_fd(::memfd_create("agent-stdin", MFD_CLOEXEC));
        if (fd_.get() < 0 || ::write(fd_.get(), bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size()) ||
            ::lseek(fd_.get(), 0, SEEK_SET) != 0)
            throw std::runtime_error("cannot make the standard input file");
    }
    int get() const noexcept { return fd_.get(); }

private:
    testbed::unique_fd fd_;
};

testbed::command with_input(testbed::command what, int input)
{
    what.in_fd = input;
    return what;
}

struct stdin_case {
    const char* name;
    std::vector<std::string> args;
    // What standard input holds; none: reading it fails.
    std::optional<std::string> input;
    // The answers to RequestPinCode and RequestPasskey; no PIN code: the
    // agent must end with "Invalid passkey".
    std::optional<std::string> pincode;
    dbus_uint32_t passkey = 0;
    bool pairing = false;
};

std::string limit_line()
{
    return std::string(1024, 'x');
}

class stdin_fixture : public agent_fixture {
protected:
    void start_with_input(const std::vector<std::string>& args, int input)
    {
        start(with_input(harness::agent_command(args, bus.address()), input));
    }

    void expect_answers(const std::string& pincode, dbus_uint32_t passkey)
    {
        const auto pin_reply = call_agent("RequestPinCode", {value::object_path(device_path)});
        EXPECT_EQ(pin_reply.args, (std::vector<value>{value::string(pincode)})) << pin_reply.error_name;
        const auto passkey_reply = call_agent("RequestPasskey", {value::object_path(device_path)});
        EXPECT_EQ(passkey_reply.args, (std::vector<value>{value::uint32(passkey)})) << passkey_reply.error_name;
    }
};

class stdin_passkey : public stdin_fixture, public ::testing::WithParamInterface<stdin_case> {};

// A refused passkey on a dead bus: had the agent tried the bus first, it
// would say "Can't get on system bus" instead.
TEST_P(stdin_passkey, is_taken_as_a_passkey_argument_or_refused_before_the_bus)
{
    const stdin_case& c = GetParam();
    const input_file input(c.input);
    if (!c.pincode) {
        testbed::child_process refused(with_input(harness::agent_command(c.args, dead_bus), input.get()));
        const exit_result result = agent_test::wait_exit(refused);
        ASSERT_TRUE(result.exited) << "signal " << result.signal;
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(refused.out(), "");
        EXPECT_EQ(refused.err(), "Invalid passkey\n");
        return;
    }
    start_with_input(c.args, input.get());
    wait_announced(c.pairing ? "CreatePairedDevice" : "RegisterAgent");
    expect_answers(*c.pincode, c.passkey);
    EXPECT_EQ(agent->err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    cases, stdin_passkey,
    ::testing::Values(
        stdin_case{"good_line", {"-"}, "1234\n", "1234", 1234}, stdin_case{"one_character", {"-"}, "7\n", "7", 7},
        stdin_case{"line_without_line_end_at_end_of_input", {"-"}, "1234", "1234", 1234},
        stdin_case{"only_the_first_line", {"-"}, "1234\n5678\n", "1234", 1234},
        stdin_case{"line_kept_byte_for_byte", {"-"}, " 4\t2\r \n", " 4\t2\r ", 4},
        stdin_case{"crlf_line_end", {"-"}, "1234\r\n", "1234", 1234},
        stdin_case{"blanks_kept_before_a_crlf", {"-"}, " 42 \r\n", " 42 ", 42},
        stdin_case{"cr_at_end_of_input", {"-"}, "1234\r", "1234", 1234},
        stdin_case{"only_the_cr_before_the_line_feed", {"-"}, "1234\r\r\n", "1234\r", 1234},
        stdin_case{"crlf_only_the_first_line", {"-"}, "1234\r\n5678\r\n", "1234", 1234},
        stdin_case{"exactly_1024_bytes_before_a_crlf", {"-"}, limit_line() + "\r\n", limit_line(), 0},
        stdin_case{"exactly_1024_bytes_and_a_cr_at_end_of_input", {"-"}, limit_line() + "\r", limit_line(), 0},
        stdin_case{"utf8_line", {"-"}, "p\xc3\xa4sskey\n", "p\xc3\xa4sskey", 0},
        stdin_case{"exactly_1024_bytes", {"-"}, limit_line() + "\n", limit_line(), 0},
        stdin_case{"exactly_1024_bytes_at_end_of_input", {"-"}, limit_line(), limit_line(), 0},
        stdin_case{"hyphen_after_double_hyphen", {"--", "-"}, "5678\n", "5678", 5678},
        stdin_case{"with_a_device", {"-", pairing_device}, "4321\n", "4321", 4321, true},
        stdin_case{"options_before_hyphen", {"-c", "KeyboardOnly", "-d", "0", "-"}, "77\n", "77", 77},
        stdin_case{"1025_bytes", {"-"}, limit_line() + "x\n", std::nullopt},
        stdin_case{"1025_bytes_at_end_of_input", {"-"}, limit_line() + "x", std::nullopt},
        stdin_case{"long_line_then_more", {"-"}, std::string(5000, '7') + "\n1234\n", std::nullopt},
        stdin_case{"1025_bytes_before_a_crlf", {"-"}, limit_line() + "x\r\n", std::nullopt},
        stdin_case{"1025_bytes_with_a_cr_before_a_crlf", {"-"}, limit_line() + "\r\r\n", std::nullopt},
        stdin_case{"empty_line", {"-"}, "\n", std::nullopt},
        stdin_case{"empty_line_with_crlf", {"-"}, "\r\n", std::nullopt},
        stdin_case{"only_a_cr", {"-"}, "\r", std::nullopt},
        stdin_case{"empty_line_then_a_passkey", {"-"}, "\n1234\n", std::nullopt},
        stdin_case{"no_input", {"-"}, "", std::nullopt}, stdin_case{"read_error", {"-"}, std::nullopt, std::nullopt},
        stdin_case{"not_utf8", {"-"}, "\xff\xfe\n", std::nullopt},
        stdin_case{"zero_byte", {"-"}, "12" + std::string(1, '\0') + "34\n", std::nullopt},
        stdin_case{"refused_before_the_device", {"-", "\xff"}, "\n", std::nullopt},
        // Standard input is not read for any other passkey argument.
        stdin_case{"hyphen_x", {"--", "-x"}, "1234\n", "-x", 0},
        stdin_case{"double_hyphen_passkey", {"--", "--"}, "1234\n", "--", 0},
        stdin_case{"two_hyphens_and_a_digit", {"--", "--1"}, "1234\n", "--1", 0},
        stdin_case{"hyphen_as_device", {"9999", "-"}, "1234\n", "9999", 9999, true},
        stdin_case{"empty_passkey_argument", {""}, "1234\n", "", 0}),
    harness::case_name{});

struct pipe_case {
    const char* name;
    // Written one after the other, with a pause before each but the first.
    std::vector<std::string> pieces;
    // Set on the pipe, whose flags the launcher shares.
    bool non_blocking;
    // As in stdin_case.
    std::optional<std::string> pincode;
    dbus_uint32_t passkey = 0;
};

void PrintTo(const pipe_case& c, std::ostream* out)
{
    *out << c.name;
}

class stdin_passkey_pipe : public stdin_fixture, public ::testing::WithParamInterface<pipe_case> {};

// A writer that is slow and keeps its end open: the agent waits for the line
// end, and no longer, and leaves the descriptor's flags as they were.
TEST_P(stdin_passkey_pipe, is_read_up_to_the_line_end_as_it_arrives)
{
    const pipe_case& c = GetParam();
    testbed::unique_fd read_end, write_end;
    testbed::make_pipe(read_end, write_end);
    if (c.non_blocking) {
        ASSERT_EQ(::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK), 0);
    }
    const int launcher_flags = ::fcntl(read_end.get(), F_GETFL);
    start_with_input({"-"}, read_end.get());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        if (i != 0) {
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(daemon->calls().empty()) << "went on before piece " << i;
            EXPECT_TRUE(agent->running()) << "ended before piece " << i << "; stderr: " << agent->err();
        }
        const std::string& piece = c.pieces[i];
        ASSERT_EQ(::write(write_end.get(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
    if (c.pincode) {
        wait_announced();
        expect_answers(*c.pincode, c.passkey);
        agent->send_signal(SIGTERM);
        EXPECT_EQ(exit_status(), 0);
        EXPECT_EQ(agent->err(), "");
    } else {
        EXPECT_EQ(exit_status(), 1);
        EXPECT_EQ(agent->err(), "Invalid passkey\n");
        EXPECT_TRUE(daemon->calls().empty());
        EXPECT_EQ(agent->out(), "");
    }
    EXPECT_EQ(::fcntl(read_end.get(), F_GETFL), launcher_flags);
}

INSTANTIATE_TEST_SUITE_P(
    pieces, stdin_passkey_pipe,
    ::testing::Values(
        pipe_case{"short_line", {"98", "76\nnot read"}, false, "9876", 9876},
        pipe_case{"short_line_non_blocking", {"98", "76\nnot read"}, true, "9876", 9876},
        pipe_case{"crlf_line_end_in_two_pieces", {"1234\r", "\n"}, false, "1234", 1234},
        pipe_case{"line_at_the_limit", {std::string(1000, 'x'), std::string(24, 'x') + "\n"}, false, limit_line()},
        pipe_case{"line_at_the_limit_non_blocking",
                  {std::string(1000, 'x'), std::string(24, 'x') + "\n"},
                  true,
                  limit_line()},
        pipe_case{
            "longer_than_the_limit", {std::string(1000, '1'), std::string(1000, '2') + "\n"}, false, std::nullopt},
        pipe_case{"longer_than_the_limit_non_blocking",
                  {std::string(1000, '1'), std::string(1000, '2') + "\n"},
                  true,
                  std::nullopt}),
    harness::case_name{});

class stdin_passkey_terminal : public stdin_fixture {
protected:
    testbed::pseudo_terminal terminal;
    const termios before = terminal.settings();

    // Starts the agent on the terminal and waits until its echo is off. A
    // group of its own, so that a stop signal stops it however the suite
    // was started.
    void start_on_terminal()
    {
        ASSERT_NE(before.c_lflag & ECHO, 0U);
        testbed::command what = with_input(harness::agent_command({"-"}, bus.address()), terminal.terminal());
        what.own_process_group = true;
        start(what);
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while ((terminal.settings().c_lflag & ECHO) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(terminal.settings().c_lflag & ECHO, 0U) << "the terminal still echoes what is typed";
    }

    // Types the passkey 4321: it is not shown, the terminal is put back as
    // it was, and the agent answers with it.
    void type_passkey_unseen()
    {
        terminal.type("4321\n");
        wait_announced();
        EXPECT_EQ(terminal.written_back(300ms), "");
        EXPECT_TRUE(testbed::same_settings(terminal.settings(), before));
        expect_answers("4321", 4321);
    }
};

// Typed at a terminal, the passkey is not shown, and the terminal is put
// back as it was; nothing else changes, no prompt either.
TEST_F(stdin_passkey_terminal, is_read_with_the_echo_off)
{
    ASSERT_NO_FATAL_FAILURE(start_on_terminal());
    type_passkey_unseen();
    agent->send_signal(SIGTERM);
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(agent->out(), progress_line("RequestPinCode", {value::object_path(device_path)}) +
                                progress_line("RequestPasskey", {value::object_path(device_path)}));
    EXPECT_EQ(agent->err(), "");
}

struct signal_row {
    const char* name;
    int number;
};

void PrintTo(const signal_row& row, std::ostream* out)
{
    *out << row.name;
}

// The signals whose default action ends the process, a sample of them.
std::vector<signal_row> ending_signals()
{
    return {{"sigterm", SIGTERM}, {"sigint", SIGINT},   {"sighup", SIGHUP},    {"sigquit", SIGQUIT},
            {"sigalrm", SIGALRM}, {"sigusr1", SIGUSR1}, {"sigrtmin", SIGRTMIN}};
}

class stdin_passkey_terminal_signal : public stdin_passkey_terminal, public ::testing::WithParamInterface<signal_row> {
protected:
    // SIGQUIT's default action dumps core: none is wanted here.
    stdin_passkey_terminal_signal()
    {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
    }
};

// A signal that ends the read still ends the agent by that signal, once the
// terminal echoes again.
TEST_P(stdin_passkey_terminal_signal, puts_the_terminal_back_and_ends_the_read)
{
    if (GetParam().number == SIGRTMIN && harness::agent_runs_under_emulator())
        GTEST_SKIP() << "the emulator gives the agent another signal for the host's SIGRTMIN";
    ASSERT_NO_FATAL_FAILURE(start_on_terminal());
    terminal.type("43");
    agent->send_signal(GetParam().number);
    const exit_result result = wait_exit();
    EXPECT_FALSE(result.exited) << "exited with status " << result.status;
    EXPECT_EQ(result.signal, GetParam().number);
    EXPECT_TRUE(testbed::same_settings(terminal.settings(), before));
    EXPECT_TRUE(daemon->calls().empty());
    EXPECT_EQ(agent->out(), "");
    // An emulator reports the core dump there itself.
    if (GetParam().number != SIGQUIT || !harness::agent_runs_under_emulator()) {
        EXPECT_EQ(agent->err(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(signals, stdin_passkey_terminal_signal, ::testing::ValuesIn(ending_signals()),
                         harness::case_name{});

// The state letter of /proc/PID/stat: 'T' once the process is stopped.
char process_state(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
}

template <typename Condition> bool wait_until(Condition condition, std::chrono::milliseconds timeout = wait_limit)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool echoes(const termios& settings)
{
    return (settings.c_lflag & ECHO) != 0;
}

class stdin_passkey_terminal_stop : public stdin_passkey_terminal, public ::testing::WithParamInterface<signal_row> {};

// Stopped, the agent leaves the terminal echoing for whoever uses it then;
// continued, it switches the echo off again before it reads on, so the
// passkey typed next is not shown.
TEST_P(stdin_passkey_terminal_stop, gives_the_echo_back_while_stopped_and_not_after)
{
    if (harness::agent_runs_under_valgrind())
        GTEST_SKIP() << "under valgrind a stop signal does not stop the agent";
    ASSERT_NO_FATAL_FAILURE(start_on_terminal());
    agent->send_signal(GetParam().number);
    ASSERT_TRUE(wait_until([&] { return process_state(agent->pid()) == 'T'; })) << "the agent did not stop";
    EXPECT_TRUE(testbed::same_settings(terminal.settings(), before)) << "stopped with the echo off";
    agent->send_signal(SIGCONT);
    ASSERT_TRUE(wait_until([&] { return !echoes(terminal.settings()); })) << "continued with the echo on";
    type_passkey_unseen();
    agent->send_signal(SIGTERM);
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(agent->err(), "");
}

INSTANTIATE_TEST_SUITE_P(signals, stdin_passkey_terminal_stop,
                         ::testing::Values(signal_row{"sigtstp", SIGTSTP}, signal_row{"sigttin", SIGTTIN},
                                           signal_row{"sigttou", SIGTTOU}),
                         harness::case_name{});

// A word for the shell, quoted.
std::string shell_word(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct shell_case {
    const char* name;
    // An interactive shell with job control, on the terminal it controls.
    std::vector<std::string> shell;
};

void PrintTo(const shell_case& c, std::ostream* out)
{
    *out << c.name;
}

class stdin_passkey_job_control : public stdin_passkey_terminal, public ::testing::WithParamInterface<shell_case> {
protected:
    std::string written;

    // What the terminal wrote back, kept; true once it holds `text` after
    // the first `from` bytes.
    bool wait_written(const std::string& text, std::size_t from = 0)
    {
        return wait_until([&] {
            written += terminal.written_back(20ms);
            return written.find(text, from) != std::string::npos;
        });
    }

    // The agent's own quiet mode: no echo, and lines as the terminal's own
    // (a line editor such as bash's has no echo either, but reads keys).
    bool agent_reads_quietly() const
    {
        const termios now = terminal.settings();
        return !echoes(now) && (now.c_lflag & ICANON) != 0;
    }
};

// Ctrl-Z at the passkey: the shell gets a terminal that echoes what is typed
// at it; fg: the agent takes the echo away again before it reads on, whatever
// the shell did with the terminal meanwhile.
TEST_P(stdin_passkey_job_control, stopped_and_continued_never_shows_the_passkey)
{
    if (harness::agent_runs_under_valgrind())
        GTEST_SKIP() << "under valgrind Ctrl-Z does not stop the agent";
    testbed::command shell = harness::program_command(
        "setsid", {}, bus.address(), {{"PS1", "shell> "}, {"TERM", "dumb"}, {"HISTFILE", "/dev/null"}});
    shell.argv.insert(shell.argv.end(), {"--ctty"});
    shell.argv.insert(shell.argv.end(), GetParam().shell.begin(), GetParam().shell.end());
    shell.in_fd = shell.out_fd = shell.err_fd = terminal.terminal();
    testbed::child_process session(std::move(shell));
    ASSERT_TRUE(wait_written("shell> ")) << written;

    const testbed::command agent_run = harness::agent_command({"-"}, bus.address());
    std::string command_line;
    for (const std::string& word : agent_run.argv)
        command_line += shell_word(word) + " ";
    terminal.type(command_line + "\n");
    ASSERT_TRUE(wait_until([&] { return agent_reads_quietly(); })) << "the agent never switched the echo off";

    const std::size_t before_stop = written.size();
    terminal.type("\x1a");
    ASSERT_TRUE(wait_written("Stopped", before_stop)) << written;
    ASSERT_TRUE(wait_written("shell> ", before_stop)) << written;
    const std::size_t before_fg = written.size();
    terminal.type("fg\n");
    EXPECT_TRUE(wait_written("fg", before_fg)) << "the shell's terminal does not echo: " << written;
    ASSERT_TRUE(wait_until([&] { return agent_reads_quietly(); })) << "continued with the echo on: " << written;

    const std::size_t before_passkey = written.size();
    terminal.type("4321\n");
    const auto registration = daemon->wait_for_call("RegisterAgent", wait_limit);
    if (!registration)
        throw std::runtime_error("the agent never registered: " + written);
    written += terminal.written_back(300ms);
    EXPECT_EQ(written.find("4321", before_passkey), std::string::npos) << "the passkey was shown: " << written;
    agent_name = registration->sender;
    agent_path = fake_vorra::announced_agent_path(*registration);
    wait_running();
    expect_answers("4321", 4321);

    call_agent("Release");
    ASSERT_TRUE(wait_written("shell> ", before_passkey)) << written;
    terminal.type("exit\n");
    const exit_result result = agent_test::wait_exit(session);
    EXPECT_TRUE(result.exited) << "the shell ended by signal " << result.signal;
}

INSTANTIATE_TEST_SUITE_P(shells, stdin_passkey_job_control,
                         ::testing::Values(shell_case{"dash", {"dash", "-i", "-m"}},
                                           shell_case{"bash", {"bash", "--norc", "--noprofile", "-i"}}),
                         harness::case_name{});

} // namespace
