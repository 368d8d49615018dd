// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The agent's driver: the start-up steps in their order, the dispatch loop
// and shutdown.
#include "agent_object.h"
#include "agent_settings.h"
#include "command_line.h"
#include "daemon_client.h"
#include "dbus_handles.h"
#include "journal_priority.h"
#include "service_notify.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

constexpr int dispatch_timeout_ms = 500;
// The match rule is 69 characters.
constexpr std::size_t match_rule_bytes = 128;
// The bus library's default reply timeout: the handshake may take as long
// as any call to the bus.
constexpr unsigned handshake_limit_seconds = 25;
constexpr char no_bus_text[] = "Can't get on system bus";

// A launcher's mask and ignored signals survive exec. Until its own
// handlers are installed, SIGTERM and SIGINT must end the agent at once: a
// blocked one would wait until the agent had registered, an ignored one
// would be lost.
void default_termination_signals()
{
    for (const int signal_number : termination_signals)
        std::signal(signal_number, SIG_DFL);
    const sigset_t terminating = termination_signal_set();
    sigprocmask(SIG_UNBLOCK, &terminating, nullptr);
}

// A closed 0, 1 or 2 would go to whatever opens a file next, the bus
// connection above all, and the lines meant for that stream with it.
void open_closed_standard_streams()
{
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (fcntl(stream, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", O_RDWR);
    }
}

// The handshake's own timer, and whether it is set.
timer_t handshake_timer;
volatile std::sig_atomic_t handshake_timer_set = 0;

// True when the signal is the handshake timer's and the time is up: a
// SIGRTMIN queued at exec, or sent by any other process, is none of the
// handshake's business.
bool handshake_limit_reached(const siginfo_t* info) noexcept
{
    if (!handshake_timer_set || info->si_code != SI_TIMER)
        return false;
    itimerspec left;
    return timer_gettime(handshake_timer, &left) == 0 && left.it_value.tv_sec == 0 && left.it_value.tv_nsec == 0;
}

// Runs on the handshake timer's signal, so it may only write and end.
void give_up_on_bus(int /*signal_number*/, siginfo_t* info, void* /*context*/)
{
    if (!handshake_limit_reached(info))
        return;
    report_from_signal_handler(priority::error, no_bus_text, sizeof no_bus_text - 1);
    _exit(1);
}

// A timer of the handshake's own, not the process's one alarm: a launcher's
// alarm (a watchdog) stays pending with the time it has left, and SIGALRM as
// the launcher set it. Without a timer (no signal queue entry left for one)
// the handshake goes unbounded rather than take the launcher's alarm.
bool arm_handshake_limit(int signal_number) noexcept
{
    sigevent event;
    std::memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = signal_number;
    if (timer_create(CLOCK_MONOTONIC, &event, &handshake_timer) != 0)
        return false;
    itimerspec limit;
    std::memset(&limit, 0, sizeof limit);
    limit.it_value.tv_sec = handshake_limit_seconds;
    timer_settime(handshake_timer, 0, &limit, nullptr);
    return true;
}

// libdbus sets no time limit on the handshake, so a socket that never
// answers, or answers no D-Bus, would hold the start for ever.
connection_ptr connect_to_system_bus()
{
    // A signal the agent has no other use for; what the launcher left on it
    // is put back afterwards.
    const int limit_signal = SIGRTMIN;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = give_up_on_bus;
    action.sa_flags = SA_SIGINFO;
    struct sigaction previous_action;
    sigaction(limit_signal, &action, &previous_action);
    sigset_t limit_only;
    sigemptyset(&limit_only);
    sigaddset(&limit_only, limit_signal);
    handshake_timer_set = arm_handshake_limit(limit_signal) ? 1 : 0;
    sigset_t previous_mask;
    sigprocmask(SIG_UNBLOCK, &limit_only, &previous_mask);

    connection_ptr connection{dbus_bus_get(DBUS_BUS_SYSTEM, nullptr)};

    // Blocked first, so that the timer cannot fire once the handshake is
    // over; deleting it discards a signal of its that is still pending.
    sigprocmask(SIG_BLOCK, &limit_only, nullptr);
    if (handshake_timer_set) {
        handshake_timer_set = 0;
        timer_delete(handshake_timer);
    }
    sigaction(limit_signal, &previous_action, nullptr);
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    return connection;
}

// None once the bus is gone: that connection never comes back.
text_ptr wait_for_adapter(DBusConnection* connection, const char* adapter_name)
{
    for (;;) {
        if (text_ptr adapter_path = get_adapter_path(connection, adapter_name))
            return adapter_path;
        if (!dbus_connection_get_is_connected(connection))
            return nullptr;
        report(adapter_wait_priority(), "Waiting for adapter...\n");
        notify_service("STATUS=Waiting for adapter");
        sleep(1);
    }
}

// What the agent has told the daemon, for the service's status line.
void notify_announced(bool pairing, const char* adapter_path)
{
    notify_service(pairing ? "STATUS=Pairing requested on " : "STATUS=Agent registered on ", adapter_path);
}

void install_presence_watch(DBusConnection* connection)
{
    if (!dbus_connection_add_filter(connection, agent_filter, nullptr, nullptr))
        report(priority::warning, "Can't add signal filter");

    char match_rule[match_rule_bytes];
    std::snprintf(match_rule, sizeof match_rule, "interface=%s,member=NameOwnerChanged,arg0=%s", DBUS_INTERFACE_DBUS,
                  daemon_service);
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
    for (const int signal_number : termination_signals)
        sigaction(signal_number, &action, nullptr);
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

    connection_ptr connection = connect_to_system_bus();
    if (!connection) {
        report(priority::error, no_bus_text);
        return 1;
    }
    // Ready as soon as the agent is on the bus: the wait for an adapter may
    // last for ever, and neither the boot nor a package upgrade may wait
    // for it.
    notify_service("READY=1");

    const text_ptr adapter_path = wait_for_adapter(connection.get(), values.adapter_name);
    // A lost bus ends the run as it does in the dispatch loop.
    if (!adapter_path)
        return 1;
    follow_daemon_owner(connection.get());
    const char* agent_path = values.agent_path.get();

    if (!dbus_connection_register_object_path(connection.get(), agent_path, &agent_table, nullptr)) {
        report(priority::error, "Can't register object path for agent\n");
        return 1;
    }

    if (values.device_arg) {
        if (create_paired_device(connection.get(), adapter_path.get(), agent_path, values.capability,
                                 values.device_arg.get()) < 0) {
            report(priority::error, "error create paired device\n");
            return 1;
        }
    } else if (register_agent(connection.get(), adapter_path.get(), agent_path, values.capability) < 0) {
        return 1;
    }
    notify_announced(values.device_arg != nullptr, adapter_path.get());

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
    default_termination_signals();
    open_closed_standard_streams();
    mark_diagnostics_for_journal();
    // A reader of standard output or error that has gone costs the line, not
    // the run: libdbus keeps SIGPIPE off its own socket only.
    std::signal(SIGPIPE, SIG_IGN);
    // Progress lines must reach a pipe or a journal as they happen, and
    // survive libdbus ending the process on a lost bus.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return run_agent(argc, argv);
}
