// Child processes of the benchmark and what /proc tells about them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

// A descriptor closed on destruction.
class unique_fd {
public:
    explicit unique_fd(int fd = -1) noexcept : fd_(fd) {}
    ~unique_fd();
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Opens (creating or truncating) a file for the output of a child; throws
// std::system_error.
unique_fd open_output_file(const std::string& path);

// A child with stdin on /dev/null and stdout and stderr on the given
// descriptors, default signal dispositions and DBUS_SYSTEM_BUS_ADDRESS set
// when bus_address is not empty; looked up on PATH when argv[0] has no
// slash. Killed (SIGKILL) and reaped on destruction.
class child_process {
public:
    // Throws std::system_error when the program cannot be started.
    child_process(const std::vector<std::string>& argv, int out_fd, int err_fd, const std::string& bus_address);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // Kills and reaps; idempotent.
    void stop() noexcept;

    // Time spent on a CPU so far (/proc/PID/schedstat).
    std::chrono::nanoseconds cpu_time() const;
    // Peak resident set so far (VmHWM of /proc/PID/status), in KiB.
    long peak_resident_kib() const;

private:
    pid_t pid_ = -1;
};

} // namespace bench
