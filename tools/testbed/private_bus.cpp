// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "testbed/private_bus.h"

#include <chrono>
#include <stdexcept>

namespace testbed {

namespace {

constexpr auto start_timeout = std::chrono::seconds(10);

// It prints its address on standard output once it listens. Whatever the
// configuration says, a private bus writes no pid file and logs to its
// diagnostics, not the host's syslog.
command daemon_command(const std::string& config_file, const std::string& directory, int diagnostics_fd)
{
    return {{"dbus-daemon", "--nofork", "--nopidfile", "--nosyslog", "--config-file=" + config_file,
             "--address=unix:path=" + directory + "/system_bus_socket", "--print-address=1"},
            {},
            command::captured,
            diagnostics_fd};
}

} // namespace

std::string private_bus::project_config()
{
    return PROJECT_BUS_CONFIG;
}

private_bus::private_bus() : private_bus(project_config()) {}

private_bus::private_bus(const std::string& config_file, int diagnostics_fd)
    : directory_("agent_bus"), daemon_(daemon_command(config_file, directory_.path(), diagnostics_fd))
{
    if (!daemon_.wait_for_out("\n", start_timeout)) {
        const bool exited = daemon_.wait_exit(std::chrono::milliseconds(100)).has_value();
        stop();
        throw std::runtime_error(exited ? "dbus-daemon exited before printing its address"
                                        : "dbus-daemon did not start in time");
    }
    const std::string printed = daemon_.out();
    address_ = printed.substr(0, printed.find('\n'));
}

private_bus::~private_bus()
{
    stop();
}

} // namespace testbed
