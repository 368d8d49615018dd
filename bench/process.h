// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// What measuring needs of a child beyond running it: a file for its output,
// and what /proc tells about it.
#pragma once

#include "testbed/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <string>

namespace bench {

// Opens (creating or truncating) a file for the output of a child; throws
// std::system_error.
testbed::unique_fd open_output_file(const std::string& path);

// Time spent on a CPU so far (/proc/PID/schedstat).
std::chrono::nanoseconds cpu_time(pid_t pid);
// Peak resident set so far (VmHWM of /proc/PID/status), in KiB.
long peak_resident_kib(pid_t pid);

} // namespace bench
