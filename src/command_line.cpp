// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The command-line phase: defaults, the default agent path, the options, the
// passkey text and the device. Nothing here touches the bus.
#include "command_line.h"

#include "agent_settings.h"
#include "journal_priority.h"
#include "passkey_input.h"
#include "reserved_path.h"

#include <dbus/dbus.h>
#include <getopt.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    report(priority::error, diagnostic);
    return false;
}

// The bus would drop the daemon at its first call to an agent on a reserved
// path.
bool is_usable_path(const char* path) noexcept
{
    return dbus_validate_path(path, nullptr) != 0 && !is_reserved_path(path);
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
        report(priority::error, "Not enough memory\n");
    return copy != nullptr;
}

// The passkey argument that means: the passkey is the first line of
// standard input.
constexpr char stdin_passkey_marker[] = "-";

// A service hands the passkey over standard input, which no other process
// can read, rather than in its arguments, which every local user can.
bool take_stdin_passkey()
{
    char line[passkey_line_bytes] = {};
    bool taken = false;
    if (read_passkey_line(line) > 0)
        taken = accept_utf8(line, "Invalid passkey\n") && keep_copy(passkey_value, line);
    else
        report(priority::error, "Invalid passkey\n");
    explicit_bzero(line, sizeof line);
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

// The option parser reports its own errors, each of which ends the run.
int next_option(int argc, char** argv) noexcept
{
    set_library_priority(priority::error);
    const int option = getopt_long(argc, argv, "+a:p:c:d:rh", main_options, nullptr);
    set_library_priority(priority::warning);
    return option;
}

// Returns the exit status when the process must end now.
std::optional<int> parse_options(int argc, char** argv, start_up_values& values)
{
    int option;
    while ((option = next_option(argc, argv)) != -1) {
        switch (option) {
        case 'a':
            if (!accept_utf8(optarg, "Invalid adapter name\n"))
                return 1;
            values.adapter_name = optarg;
            break;
        case 'p':
            if (!is_usable_path(optarg)) {
                report(priority::error, "Invalid path\n");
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
