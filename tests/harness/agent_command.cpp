// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "harness/agent_command.h"

#include <cstdlib>
#include <sstream>
#include <utility>

namespace harness {

namespace {

// Builds the command lines and environments of the processes that the tests start. The words of
// AGENT_TEST_PREFIX, split at whitespace, go before the agent's path in agent_command and also
// decide what the predicates report. Both command builders end in on_bus, which adds the bus
// address. The environment variables are read anew on each call.
std::vector<std::string> prefix_words()
{
    std::vector<std::string> words;
    if (const char* prefix = std::getenv("AGENT_TEST_PREFIX")) {
        std::istringstream in(prefix);
        for (std::string word; in >> word;)
            words.push_back(word);
    }
    return words;
}

testbed::command on_bus(std::vector<std::string> argv, const std::string& bus_address,
                        std::map<std::string, std::string> extra_env)
{
    // Set last, so it replaces a DBUS_SYSTEM_BUS_ADDRESS that the caller put in extra_env.
    extra_env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_address;
    return {std::move(argv), std::move(extra_env)};
}

} // namespace

std::string agent_binary()
{
    const char* overridden = std::getenv("AGENT_BINARY");
    // A variable that is set but empty counts as unset.
    return overridden && *overridden ? overridden : AGENT_BINARY;
}

bool agent_runs_under_prefix()
{
    return !prefix_words().empty();
}

bool agent_runs_under_valgrind()
{
    const std::vector<std::string> words = prefix_words();
    if (words.empty())
        return false;
    const std::string& program = words.front();
    const std::size_t slash = program.rfind('/');
    // Compares the name without its directory: in "/usr/bin/valgrind" the last slash is at 8, so
    // the text from 9 is taken.
    return program.substr(slash == std::string::npos ? 0 : slash + 1) == "valgrind";
}

bool agent_runs_under_emulator()
{
    return agent_runs_under_prefix() && !agent_runs_under_valgrind();
}

testbed::command agent_command(std::vector<std::string> args, const std::string& bus_address,
                               std::map<std::string, std::string> extra_env)
{
    std::vector<std::string> argv = prefix_words();
    argv.push_back(agent_binary());
    argv.insert(argv.end(), args.begin(), args.end());
    return on_bus(std::move(argv), bus_address, std::move(extra_env));
}

testbed::command program_command(const std::string& path, std::vector<std::string> args, const std::string& bus_address,
                                 std::map<std::string, std::string> extra_env)
{
    args.insert(args.begin(), path);
    return on_bus(std::move(args), bus_address, std::move(extra_env));
}

} // namespace harness
