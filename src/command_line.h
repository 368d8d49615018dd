// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The command-line phase: the options, the passkey text and the device, read
// into the agent settings and the start-up values before the bus is touched.
#pragma once

#include "agent_settings.h"

#include <cstddef>
#include <optional>

// Room for the default agent path, ending zero included.
inline constexpr std::size_t default_path_bytes = 128;

// What the command line gives the later steps of the start-up.
struct start_up_values {
    const char* capability = "DisplayYesNo";
    const char* adapter_name = nullptr;
    char default_path[default_path_bytes] = {};
    text_ptr agent_path;
    text_ptr device_arg;
};

// Returns the exit status when the process must end now. The texts it keeps
// point into argv, which must outlive `values`.
std::optional<int> command_line_phase(int argc, char** argv, start_up_values& values);
