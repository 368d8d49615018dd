// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The commands that the tests run: the agent as the suite runs it, and any
// other program, each on the test's private bus.
#pragma once

#include "testbed/child_process.h"

#include <map>
#include <string>
#include <vector>

namespace harness {

// AGENT_BINARY (the environment variable, else the built target).
std::string agent_binary();

// True if AGENT_TEST_PREFIX names a command (an emulator, valgrind) that the
// agent runs under.
bool agent_runs_under_prefix();

// True if that command is valgrind, which never carries out a signal's
// default action of stopping the process: the agent goes on at once.
bool agent_runs_under_valgrind();

// True if it is any other, an emulator: qemu-user gives the real-time
// signals other numbers than the host does, and reports a signal's core
// dump on the agent's standard error.
bool agent_runs_under_emulator();

// The agent binary with argv[0] = its path, under AGENT_TEST_PREFIX if set,
// with DBUS_SYSTEM_BUS_ADDRESS = bus_address plus extra_env in the
// environment; both output streams captured.
testbed::command agent_command(std::vector<std::string> args, const std::string& bus_address,
                               std::map<std::string, std::string> extra_env = {});

// Any program as the agent is run, but never under the prefix; argv[0] = path.
testbed::command program_command(const std::string& path, std::vector<std::string> args, const std::string& bus_address,
                                 std::map<std::string, std::string> extra_env = {});

} // namespace harness
