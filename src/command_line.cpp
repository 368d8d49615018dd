// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The command-line phase: defaults, the default agent path, the options, the
// passkey text and the device. Nothing here touches the bus.
#include "command_line.h"

#include "agent_settings.h"

#include <dbus/dbus.h>
#include <getopt.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string.h>

namespace {

const struct option main_options[] = {
    {"adapter", required_argument, nullptr, 'a'},
    {"path", required_argument, nullptr, 'p'},
    {"capabilites", required_argument, nullptr, 'c'},
    {"delay", required_argument, nullptr, 'd'},
    {"reject", no_argument, nullptr, 'r'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

void usage()
{
    std::printf("Bluetooth agent ver %s\n\n", AGENT_VERSION);
    std::printf("Usage:\n\tagent [--adapter adapter-path] [--path agent-path] <passkey> [<device>]\n\n");
}

// atoi's rules, but saturating where atoi's overflow is undefined.
int delay_seconds(const char* text) noexcept
{
    const long seconds = std::strtol(text, nullptr, 10);
    if (seconds > INT_MAX)
        return INT_MAX;
    if (seconds < INT_MIN)
        return INT_MIN;
    return static_cast<int>(seconds);
}

// libdbus aborts the process on a string that is not UTF-8, so every text
// that goes onto the bus is checked here. The diagnostic names the argument
// and never echoes it.
bool accept_utf8(const char* text, const char* diagnostic) noexcept
{
    if (dbus_validate_utf8(text, nullptr) != 0)
        return true;
    std::fputs(diagnostic, stderr);
    return false;
}

// D-Bus reserves the local path, and libdbus refuses every message whose
// path begins with its text: the bus would drop the daemon at its first
// call to the agent.
bool is_usable_path(const char* path) noexcept
{
    return dbus_validate_path(path, nullptr) != 0 &&
           std::strncmp(path, DBUS_PATH_LOCAL, sizeof DBUS_PATH_LOCAL - 1) != 0;
}

// Keeps the passkey out of ps and /proc/PID/cmdline.
void hide_argument(char* argument) noexcept
{
    std::memset(argument, 0, std::strlen(argument));
}

// Keeps a copy of a command-line text; false once the failure is reported.
bool keep_copy(text_ptr& copy, const char* text)
{
    copy.reset(strdup(text));
    if (!copy)
        std::fputs("Not enough memory\n", stderr);
    return copy != nullptr;
}

// The passkey argument that means: the passkey is the first line of
// standard input.
constexpr char stdin_passkey_marker[] = "-";
constexpr std::size_t stdin_passkey_limit = 1024;

// A standard input that the launcher left non-blocking: its flags belong to
// the launcher too, so the read waits for it rather than change them.
bool wait_for_input() noexcept
{
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    int ready;
    do {
        ready = poll(&input, 1, -1);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// What the terminal on standard input was set to before its echo was
// switched off for the passkey.
termios terminal_before;

void restore_terminal() noexcept
{
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before);
}

// A termination signal during the read still ends the process, by that
// signal, once the terminal echoes again.
void restore_terminal_and_end(int signal_number)
{
    restore_terminal();
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// The termination signals' actions while the echo is off.
struct sigaction actions_before[std::size(termination_signals)];

// Typed at a terminal, the passkey must not be shown; false when standard
// input is no terminal.
bool switch_echo_off() noexcept
{
    if (tcgetattr(STDIN_FILENO, &terminal_before) != 0)
        return false;
    struct sigaction restoring;
    std::memset(&restoring, 0, sizeof restoring);
    restoring.sa_handler = restore_terminal_and_end;
    for (std::size_t i = 0; i < std::size(termination_signals); ++i)
        sigaction(termination_signals[i], &restoring, &actions_before[i]);
    termios quiet = terminal_before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    return true;
}

void switch_echo_back_on() noexcept
{
    restore_terminal();
    for (std::size_t i = 0; i < std::size(termination_signals); ++i)
        sigaction(termination_signals[i], &actions_before[i], nullptr);
}

// Reads until the buffer holds a line end or is full, or the input ends; the
// length read, or -1 on a read error. read(2), not stdio, so that no buffer
// but the caller's ever holds the secret.
ssize_t read_first_line(char* buffer, std::size_t capacity) noexcept
{
    std::size_t length = 0;
    while (length < capacity && std::memchr(buffer, '\n', length) == nullptr) {
        const ssize_t count = read(STDIN_FILENO, buffer + length, capacity - length);
        if (count == 0)
            break;
        if (count < 0) {
            if (errno == EINTR || (errno == EAGAIN && wait_for_input()))
                continue;
            return -1;
        }
        length += static_cast<std::size_t>(count);
    }
    return static_cast<ssize_t>(length);
}

// The bytes before the first line end, or all of them. A CR directly
// before the line feed, or last of all, is part of the line end, as a file
// saved with CRLF has it; one inside the line stays.
std::size_t line_length(const char* text, std::size_t size) noexcept
{
    const void* line_feed = std::memchr(text, '\n', size);
    std::size_t length = line_feed ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - text) : size;
    if (length > 0 && text[length - 1] == '\r')
        --length;
    return length;
}

// A service hands the passkey over standard input, which no other process
// can read, rather than in its arguments, which every local user can.
bool take_stdin_passkey()
{
    // Room for the CR of a CRLF past the limit; one byte more shows a
    // longer line.
    char buffer[stdin_passkey_limit + 2] = {};
    const bool from_terminal = switch_echo_off();
    const ssize_t count = read_first_line(buffer, sizeof buffer);
    if (from_terminal)
        switch_echo_back_on();
    const std::size_t length = count > 0 ? line_length(buffer, static_cast<std::size_t>(count)) : 0;
    bool taken = false;
    // A zero byte would cut the text short without a word.
    if (length > 0 && length <= stdin_passkey_limit && std::memchr(buffer, '\0', length) == nullptr) {
        buffer[length] = '\0';
        taken = accept_utf8(buffer, "Invalid passkey\n") && keep_copy(passkey_value, buffer);
    } else {
        std::fputs("Invalid passkey\n", stderr);
    }
    explicit_bzero(buffer, sizeof buffer);
    return taken;
}

// The passkey argument, or the line that it stands for; false once the
// failure is reported.
bool take_passkey(char* argument)
{
    if (std::strcmp(argument, stdin_passkey_marker) == 0)
        return take_stdin_passkey();
    if (!accept_utf8(argument, "Invalid passkey\n") || !keep_copy(passkey_value, argument))
        return false;
    hide_argument(argument);
    return true;
}

// Returns the exit status when the process must end now.
std::optional<int> parse_options(int argc, char** argv, start_up_values& values)
{
    int option;
    while ((option = getopt_long(argc, argv, "+a:p:c:d:rh", main_options, nullptr)) != -1) {
        switch (option) {
        case 'a':
            if (!accept_utf8(optarg, "Invalid adapter name\n"))
                return 1;
            values.adapter_name = optarg;
            break;
        case 'p':
            if (!is_usable_path(optarg)) {
                std::fputs("Invalid path\n", stderr);
                return 1;
            }
            if (!keep_copy(values.agent_path, optarg))
                return 1;
            break;
        case 'c':
            if (!accept_utf8(optarg, "Invalid capability\n"))
                return 1;
            values.capability = optarg;
            break;
        case 'd':
            passkey_delay = delay_seconds(optarg);
            break;
        case 'r':
            do_reject = 1;
            break;
        case 'h':
            usage();
            return 0;
        default:
            return 1;
        }
    }
    return std::nullopt;
}

std::optional<int> take_positional_arguments(int argc, char** argv, start_up_values& values)
{
    if (optind >= argc) {
        usage();
        return 1;
    }
    if (!take_passkey(argv[optind]))
        return 1;
    if (optind + 1 < argc) {
        if (!accept_utf8(argv[optind + 1], "Invalid device\n") || !keep_copy(values.device_arg, argv[optind + 1]))
            return 1;
    }
    return std::nullopt;
}

} // namespace

// Nothing here touches the bus; returns the exit status when the process
// must end now.
std::optional<int> command_line_phase(int argc, char** argv, start_up_values& values)
{
    std::snprintf(values.default_path, sizeof values.default_path, "/org/vorra/agent_%d", static_cast<int>(getpid()));
    if (auto status = parse_options(argc, argv, values))
        return status;
    if (auto status = take_positional_arguments(argc, argv, values))
        return status;
    if (!values.agent_path && !keep_copy(values.agent_path, values.default_path))
        return 1;
    return std::nullopt;
}
