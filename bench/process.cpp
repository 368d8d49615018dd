// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "process.h"

#include <fcntl.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace bench {

namespace {

// Opens a child's output file and reads the child's CPU time and peak memory out of procfs text,
// throwing where a figure is absent rather than reporting zero.
std::string proc_file(pid_t pid, const char* name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

} // namespace

testbed::unique_fd open_output_file(const std::string& path)
{
    testbed::unique_fd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (fd.get() < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    return fd;
}

std::chrono::nanoseconds cpu_time(pid_t pid)
{
    // Only schedstat's first field, nanoseconds on a CPU, is read.
    std::ifstream in(proc_file(pid, "schedstat"));
    long long on_cpu_ns = 0;
    if (!(in >> on_cpu_ns))
        throw std::runtime_error("cannot read " + proc_file(pid, "schedstat"));
    return std::chrono::nanoseconds(on_cpu_ns);
}

long peak_resident_kib(pid_t pid)
{
    std::ifstream in(proc_file(pid, "status"));
    for (std::string line; std::getline(in, line);) {
        // The label is six characters long, and stol skips the padding and stops at the unit:
        // "VmHWM:  5120 kB" gives 5120.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    throw std::runtime_error("no VmHWM in " + proc_file(pid, "status"));
}

} // namespace bench
