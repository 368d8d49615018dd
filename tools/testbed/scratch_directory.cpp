// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "testbed/scratch_directory.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace testbed {

namespace {

std::string make_directory(const std::string& purpose)
{
    // An empty TMPDIR counts as unset; otherwise the pattern would begin at the root directory.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + purpose + ".XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so pattern then holds the real path.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    return pattern;
}

} // namespace

scratch_directory::scratch_directory(const std::string& purpose) : path_(make_directory(purpose)) {}

scratch_directory::~scratch_directory()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace testbed
