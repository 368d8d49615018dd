// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// A program run as a child process, for the tests, the benchmark and the
// private bus alike: its standard output and standard error either captured,
// read on a thread of its own and time-stamped as they arrive, or written
// to descriptors of the caller's, such as files.
#pragma once

#include "testbed/unique_fd.h"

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

namespace testbed {

struct exit_result {
    bool exited; // true: status holds the exit status; false: signal killed it
    int status;
    int signal;
};

// What to run, with what environment, and where its output goes.
struct command {
    // As out_fd or err_fd: the stream is read through a pipe and kept.
    static constexpr int captured = -1;
    // As in_fd: standard input reads from /dev/null.
    static constexpr int null_input = -1;
    // As in_fd, out_fd or err_fd: the child starts without that stream, as
    // a careless launcher leaves it.
    static constexpr int closed = -2;

    // argv[0] names the program: a name with a slash is used as it is, any
    // other is looked up on PATH and then in /usr/bin.
    std::vector<std::string> argv;
    // Set in the child on top of this process's environment.
    std::map<std::string, std::string> environment;
    int out_fd = captured;
    int err_fd = captured;
    // A descriptor of the caller's, which it keeps open until the child runs.
    int in_fd = null_input;
    // Keeps the signal mask and the ignored signals of the thread that
    // starts the child, as exec passes on a launcher's.
    bool inherit_signals = false;
    // Starts the child in a process group of its own, in this process's
    // session, so that a stop signal stops it: the kernel drops those sent
    // to an orphaned group, and this process's own group is one when the
    // whole run was started in a session of its own (setsid, a build root).
    bool own_process_group = false;
};

class child_process {
public:
    // Starts the program with standard input as in_fd says, no descriptor
    // but the three standard streams and, unless inherit_signals is set,
    // default signal dispositions and an empty signal mask, whatever this
    // process ignores or blocks. Throws std::runtime_error or
    // std::system_error when it cannot be started.
    explicit child_process(command what);
    // Stops the child if it still runs (SIGTERM, then SIGKILL after a grace
    // period) and reaps it.
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // Does nothing once the child has been reaped.
    void send_signal(int sig);
    // SIGKILL at once, and reaps the child; does nothing once it is reaped.
    void kill() noexcept;

    // Everything the child has written so far to a captured stream: what
    // still waits in the pipe is read in first. Empty for a stream that is
    // not captured.
    std::string out() const;
    std::string err() const;

    // True once the stream holds text after its first `from` bytes; false
    // at the timeout or when the stream ended without it.
    bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout, std::size_t from = 0);
    bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout, std::size_t from = 0);

    // When the last byte of the first occurrence of text on standard output
    // was read; time_point::max() if it has not appeared.
    std::chrono::steady_clock::time_point first_out_time(const std::string& text) const;

    // The descriptors that the running child holds open, each with what
    // /proc says it leads to ("/dev/null", "socket:[4711]").
    std::map<int, std::string> open_descriptors() const;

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

    void read_output();
    void stop(std::chrono::milliseconds grace) noexcept;
    std::string captured(const stream& s, const unique_fd& fd) const;
    bool wait_for(const stream& s, const std::string& text, std::chrono::milliseconds timeout, std::size_t from);
    // Reaps the child once it has ended (at once with WNOHANG, else waiting
    // for it), recording how it ended: false while it runs. Throws
    // std::runtime_error when waitpid fails.
    bool reap(int options);
    enum class reaping { running, ended, failed };
    // The same without the exception.
    reaping try_reap(int options) noexcept;

    pid_t pid_ = -1;
    unique_fd out_fd_, err_fd_;
    unique_fd wake_read_, wake_write_;

    // Held by the reader from each read until its data is appended.
    mutable std::mutex mutex_;
    mutable std::condition_variable output_changed_;
    stream out_, err_;

    std::mutex reap_mutex_;
    std::optional<exit_result> result_;

    std::thread reader_;
};

} // namespace testbed
