/*
 * Starts dbus-daemon as a child process with its socket in a fresh temporary directory and keeps
 * the address the daemon prints. The constructor makes the directory, prepares the strings and
 * descriptors, forks, and then reads the address from a pipe, so a finished object means a daemon
 * that has reported in. One cleanup path, shared by the failing constructor and the destructor,
 * kills and reaps the child before it deletes the directory.
 */
#include "harness/private_bus.h"

#include "harness/child_support.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace harness {

namespace {

// The daemon writes its address to this descriptor of its own.
constexpr int address_fd = 3;
constexpr auto start_timeout = std::chrono::seconds(10);

std::string make_temporary_directory() {
    const char* base = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both give /tmp. mkdtemp then overwrites the six X characters in
    // place, so pattern becomes the real path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/agent_bus.XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    return pattern;
}

// Reads the first line the daemon prints, which it does once it listens.
std::string read_address(int fd) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + start_timeout;
    std::string text;
    while (text.find('\n') == std::string::npos) {
        // Rounded up, so a remainder of 0.4 ms polls for 1 ms instead of spinning with a zero
        // timeout.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) throw std::runtime_error("dbus-daemon did not start in time");
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) throw std::runtime_error("poll on dbus-daemon failed");
        if (ready <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes mean end of file: the child ended, or could not exec, before a whole line
        // came.
        if (n <= 0) throw std::runtime_error("dbus-daemon exited before printing its address");
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
}

}  // namespace

private_bus::private_bus() : private_bus(TEST_BUS_CONFIG) {}

private_bus::private_bus(const std::string& config_file) : directory_(make_temporary_directory()) {
    try {
        detail::unique_fd read_end, write_end;
        detail::make_pipe(read_end, write_end);
        const detail::unique_fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        const std::string program = detail::find_program("dbus-daemon");
        const std::string socket_address = "unix:path=" + directory_ + "/system_bus_socket";
        // Whatever the configuration says, a private bus writes no pid file
        // and logs to the test's standard error, not the host's syslog.
        const detail::c_strings argv({program, "--nofork", "--nopidfile", "--nosyslog",
                                      "--config-file=" + config_file,
                                      "--address=" + socket_address,
                                      "--print-address=" + std::to_string(address_fd)});
        const detail::c_strings envp(detail::environment_with({}));
        sigset_t empty;
        sigemptyset(&empty);
        const char exec_failed[] = "private_bus: cannot exec dbus-daemon\n";

        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            if (null_fd.get() >= 0) ::dup2(null_fd.get(), STDIN_FILENO);
            // dup2 onto the same number would do nothing and leave close-on-exec set, so the flag
            // is cleared instead.
            if (write_end.get() == address_fd) {
                ::fcntl(address_fd, F_SETFD, 0);
            } else {
                ::dup2(write_end.get(), address_fd);
            }
            detail::reset_signals_in_child(empty);
            ::execve(program.c_str(), argv.get(), envp.get());
            [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, exec_failed, sizeof exec_failed - 1);
            ::_exit(127);
        }
        // The parent's copy must go first, or the read would not see end of file when the daemon
        // dies.
        write_end.reset();
        address_ = read_address(read_end.get());
    } catch (...) {
        // The destructor does not run when the constructor throws, so the child and the directory
        // are given up here.
        cleanup();
        throw;
    }
}

private_bus::~private_bus() { cleanup(); }

void private_bus::stop() {
    // Also keeps -1 away from kill, where it would address every process the test may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

void private_bus::cleanup() noexcept {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace harness
