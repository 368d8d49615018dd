// A real dbus-daemon of system type on a socket in a temporary directory,
// private to one test.
#pragma once

#include <sys/types.h>

#include <string>

namespace harness {

class private_bus {
public:
    // Uses tests/system-bus.conf; throws std::runtime_error if the daemon
    // does not report its address within about 10 s.
    private_bus();
    explicit private_bus(const std::string& config_file);
    ~private_bus();
    private_bus(const private_bus&) = delete;
    private_bus& operator=(const private_bus&) = delete;

    // As the daemon printed it, e.g. "unix:path=/tmp/bus.X/system_bus_socket,guid=...".
    const std::string& address() const noexcept { return address_; }
    const std::string& directory() const noexcept { return directory_; }

    // Kills the daemon at once (SIGKILL) and reaps it: every client loses the
    // bus. Idempotent.
    void stop();

private:
    void cleanup() noexcept;

    std::string directory_;
    std::string address_;
    pid_t pid_ = -1;
};

}  // namespace harness
