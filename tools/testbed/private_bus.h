// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// A real dbus-daemon on a socket in a scratch directory of its own, private
// to its owner: a test, the benchmark.
#pragma once

#include "testbed/child_process.h"
#include "testbed/scratch_directory.h"

#include <unistd.h>

#include <string>

namespace testbed {

class private_bus {
public:
    // The project's bus configuration (tools/testbed/system-bus.conf), of system type.
    static std::string project_config();

    // The daemon's diagnostics go to diagnostics_fd. Throws
    // std::runtime_error if the daemon does not report its address within
    // about 10 s.
    private_bus();
    explicit private_bus(const std::string& config_file, int diagnostics_fd = STDERR_FILENO);
    // Kills the daemon as stop() does.
    ~private_bus();
    private_bus(const private_bus&) = delete;
    private_bus& operator=(const private_bus&) = delete;

    // As the daemon printed it, e.g. "unix:path=/tmp/agent_bus.X/system_bus_socket,guid=...".
    const std::string& address() const noexcept { return address_; }
    const std::string& directory() const noexcept { return directory_.path(); }

    // Kills the daemon at once (SIGKILL) and reaps it: every client loses the
    // bus. Idempotent.
    void stop() noexcept { daemon_.kill(); }

private:
    scratch_directory directory_;
    child_process daemon_;
    std::string address_;
};

} // namespace testbed
