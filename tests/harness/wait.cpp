// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "harness/wait.h"

#include <algorithm>
#include <climits>
#include <thread>

namespace harness {

bool wait_agent_loop(fake_vorra::bus_client& client, const std::string& agent_bus_name, const std::string& agent_path,
                     std::chrono::milliseconds timeout)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            return false;
        const auto reply = client.call(agent_bus_name, agent_path, "org.example.Probe", "Probe", {},
                                       static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        // Errors from the bus (name unknown, recipient gone) or from the
        // local library (timeout) do not come from the agent.
        if (!reply.sender.empty() && reply.sender != DBUS_SERVICE_DBUS)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace harness
