// The real agent binary (or any program) as a child process whose output is
// captured and time-stamped as it arrives.
#pragma once

#include "harness/child_support.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace harness {

struct exit_result {
    bool exited;  // true: status holds the exit status; false: signal killed it
    int status;
    int signal;
};

// True if AGENT_TEST_PREFIX names a command (an emulator, valgrind) that the
// agent runs under.
bool agent_runs_under_prefix();

// A standard stream that the child starts without.
inline constexpr int closed_stream = -1;

// How the child starts where a test plays a hostile launcher. The default is
// /dev/null as standard input, the capture pipes as standard output and
// error, default signal dispositions and an empty signal mask.
struct child_setup {
    // A standard descriptor (0, 1 or 2) mapped to a descriptor of the test
    // that the child gets in its place, or to closed_stream. A stream given
    // away is not captured: out() or err() stays empty.
    std::map<int, int> streams;
    // Keeps the signal mask and dispositions of the thread that starts the
    // child, as exec passes on a launcher's.
    bool inherit_signals = false;
};

class agent_process {
public:
    // Runs AGENT_BINARY (the environment variable, else the built target)
    // with argv[0] = its path, under AGENT_TEST_PREFIX if set, with
    // DBUS_SYSTEM_BUS_ADDRESS = bus_address plus extra_env in the environment.
    agent_process(std::vector<std::string> args, const std::string& bus_address,
                  std::map<std::string, std::string> extra_env = {}, child_setup setup = {});

    // The agent binary that the constructor runs: its argv[0].
    static std::string binary();

    // Any program, never under the prefix; argv[0] = path.
    static agent_process run_program(const std::string& path, std::vector<std::string> args,
                                     const std::string& bus_address,
                                     std::map<std::string, std::string> extra_env = {});

    // Stops the child if it still runs (SIGTERM, then SIGKILL after a grace
    // period) and reaps it.
    ~agent_process();
    agent_process(const agent_process&) = delete;
    agent_process& operator=(const agent_process&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // Does nothing once the child has been reaped.
    void send_signal(int sig);

    // Everything the child has written so far: what still waits in a pipe
    // is read in first.
    std::string out() const;
    std::string err() const;

    // True once the stream contains text; false at the timeout or when the
    // stream ended without it.
    bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout);
    bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout);

    // When the last byte of the first occurrence of text was read;
    // time_point::max() if it has not appeared.
    std::chrono::steady_clock::time_point first_out_time(const std::string& text) const;
    std::chrono::steady_clock::time_point first_err_time(const std::string& text) const;

    // nullopt if the child still runs at the timeout. Once it has exited, the
    // pipes are read to their end, so out() and err() hold everything.
    std::optional<exit_result> wait_exit(std::chrono::milliseconds timeout);
    bool running();

private:
    struct stream {
        std::string data;
        // Offset just past each chunk read, with its arrival time.
        std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> chunks;
        bool ended = false;
    };

    agent_process(const std::string& exec_path, std::vector<std::string> argv,
                  const std::string& bus_address, std::map<std::string, std::string> extra_env,
                  const child_setup& setup);

    void read_output();
    void stop();
    std::string captured(const stream& s, const detail::unique_fd& fd) const;
    bool wait_for(const stream& s, const std::string& text, std::chrono::milliseconds timeout);
    std::chrono::steady_clock::time_point first_time(const stream& s, const std::string& text) const;
    bool reap(int options);

    pid_t pid_ = -1;
    detail::unique_fd out_fd_, err_fd_;
    detail::unique_fd wake_read_, wake_write_;

    // Held by the reader from each read until its data is appended.
    mutable std::mutex mutex_;
    mutable std::condition_variable output_changed_;
    stream out_, err_;

    std::mutex reap_mutex_;
    std::optional<exit_result> result_;

    std::thread reader_;
};

}  // namespace harness
