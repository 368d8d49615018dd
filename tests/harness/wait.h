// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// Waits until the agent serves its bus connection.
#pragma once

#include "fake_vorra/bus_client.h"

#include <chrono>
#include <string>

namespace harness {

// Calls an interface the agent does not implement: its library answers only
// from inside the agent's dispatch loop, which begins just after the signal
// handler is installed. True once the agent itself replied; retries while
// the name is not yet on the bus, until the timeout.
bool wait_agent_loop(fake_vorra::bus_client& client, const std::string& agent_bus_name, const std::string& agent_path,
                     std::chrono::milliseconds timeout);

} // namespace harness
