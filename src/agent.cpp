// The agent's driver: command line, settings, bus connection, dispatch loop
// and shutdown.
#include "agent_object.h"
#include "agent_settings.h"
#include "command_line.h"
#include "daemon_client.h"
#include "dbus_handles.h"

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

text_ptr passkey_value;
int passkey_delay = 0;
int do_reject = 0;
int exit_on_release = 1;

volatile std::sig_atomic_t __io_canceled = 0;
volatile std::sig_atomic_t __io_terminated = 0;
volatile std::sig_atomic_t __io_failed = 0;

namespace {

constexpr int dispatch_timeout_ms = 500;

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
            if (!dbus_validate_path(optarg, nullptr)) {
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
    char* passkey = argv[optind];
    if (!accept_utf8(passkey, "Invalid passkey\n"))
        return 1;
    if (optind + 1 < argc) {
        if (!accept_utf8(argv[optind + 1], "Invalid device\n") || !keep_copy(values.device_arg, argv[optind + 1]))
            return 1;
    }
    if (!keep_copy(passkey_value, passkey))
        return 1;
    hide_argument(passkey);
    return std::nullopt;
}

} // namespace

// Nothing here touches the bus; returns the exit status when the process
// must end now.
std::optional<int> command_line_phase(int argc, char** argv, start_up_values& values)
{
    std::snprintf(values.default_path, sizeof values.default_path, "/org/vorra/agent_%d",
                  static_cast<int>(getpid()));
    if (auto status = parse_options(argc, argv, values))
        return status;
    if (auto status = take_positional_arguments(argc, argv, values))
        return status;
    if (!values.agent_path && !keep_copy(values.agent_path, values.default_path))
        return 1;
    return std::nullopt;
}

namespace {

text_ptr wait_for_adapter(DBusConnection* connection, const char* adapter_name)
{
    for (;;) {
        if (text_ptr adapter_path = get_adapter_path(connection, adapter_name))
            return adapter_path;
        std::fputs("Waiting for adapter...\n", stderr);
        sleep(1);
    }
}

void install_presence_watch(DBusConnection* connection)
{
    if (!dbus_connection_add_filter(connection, agent_filter, nullptr, nullptr))
        std::fputs("Can't add signal filter", stderr);

    char match_rule[text_buffer_bytes];
    std::snprintf(match_rule, sizeof match_rule, "interface=%s,member=NameOwnerChanged,arg0=%s",
                  DBUS_INTERFACE_DBUS, daemon_service);
    dbus_bus_add_match(connection, match_rule, nullptr);
}

void sig_term(int /*signal_number*/)
{
    __io_canceled = 1;
}

void install_signal_action()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = sig_term;
    action.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

void run_dispatch_loop(DBusConnection* connection)
{
    while (!__io_canceled && !__io_terminated) {
        if (!dbus_connection_read_write_dispatch(connection, dispatch_timeout_ms))
            break;
    }
}

int run_agent(int argc, char** argv)
{
    start_up_values values;
    if (std::optional<int> status = command_line_phase(argc, argv, values))
        return *status;

    connection_ptr connection{dbus_bus_get(DBUS_BUS_SYSTEM, nullptr)};
    if (!connection) {
        std::fputs("Can't get on system bus", stderr);
        return 1;
    }

    const text_ptr adapter_path = wait_for_adapter(connection.get(), values.adapter_name);
    const char* agent_path = values.agent_path.get();

    if (!dbus_connection_register_object_path(connection.get(), agent_path, &agent_table, nullptr)) {
        std::fputs("Can't register object path for agent\n", stderr);
        return 1;
    }

    if (values.device_arg) {
        if (create_paired_device(connection.get(), adapter_path.get(), agent_path, values.capability,
                                 values.device_arg.get()) < 0) {
            std::fputs("error create paired device\n", stderr);
            return 1;
        }
    } else if (register_agent(connection.get(), adapter_path.get(), agent_path, values.capability) < 0) {
        return 1;
    }

    install_presence_watch(connection.get());
    install_signal_action();
    run_dispatch_loop(connection.get());

    if (!__io_terminated && !values.device_arg)
        unregister_agent(connection.get(), adapter_path.get(), agent_path);

    return __io_failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Progress lines must reach a pipe or a journal as they happen, and
    // survive libdbus ending the process on a lost bus.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return run_agent(argc, argv);
}
