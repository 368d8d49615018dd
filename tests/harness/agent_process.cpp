/*
 * Runs a child with its output on pipes and lets a test wait for text, signals and exit. The
 * constructor forks, then starts a reader thread that appends what arrives to two in-memory
 * streams and wakes the waiters. mutex_ guards those streams, while reap_mutex_ guards the exit
 * result and keeps signals from reaching a pid that was already reaped. The destructor ends the
 * child first, then wakes the reader through a third pipe and joins it.
 */
#include "harness/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace harness {

namespace {

using clock = std::chrono::steady_clock;

// How long a child may take to end on SIGTERM when the test is done with it.
constexpr auto stop_grace = std::chrono::seconds(5);

// Bounds the drain after exit, for a grandchild that keeps the pipes open.
constexpr auto drain_grace = std::chrono::seconds(10);

// White space separates the words and quotes have no meaning, so a path with a space cannot be
// given.
std::vector<std::string> prefix_words() {
    std::vector<std::string> words;
    if (const char* prefix = std::getenv("AGENT_TEST_PREFIX")) {
        std::istringstream in(prefix);
        for (std::string word; in >> word;) words.push_back(word);
    }
    return words;
}

std::vector<std::string> with_program(std::string path, std::vector<std::string> args) {
    args.insert(args.begin(), std::move(path));
    return args;
}

}  // namespace

bool agent_runs_under_prefix() { return !prefix_words().empty(); }

std::string agent_process::binary() {
    const char* overridden = std::getenv("AGENT_BINARY");
    return overridden && *overridden ? overridden : AGENT_BINARY;
}

agent_process::agent_process(std::vector<std::string> args, const std::string& bus_address,
                             std::map<std::string, std::string> extra_env, child_setup setup)
    : agent_process(
          [] {
              // execve does not search PATH, so a prefix command has to be resolved first. With
              // "valgrind -q" the file executed is the valgrind found there, and argv is valgrind,
              // -q, the agent's path and the arguments.
              const auto words = prefix_words();
              return words.empty() ? binary() : detail::find_program(words.front());
          }(),
          [&] {
              auto argv = prefix_words();
              const auto tail = with_program(binary(), std::move(args));
              argv.insert(argv.end(), tail.begin(), tail.end());
              return argv;
          }(),
          bus_address, std::move(extra_env), setup) {}

agent_process agent_process::run_program(const std::string& path, std::vector<std::string> args,
                                         const std::string& bus_address,
                                         std::map<std::string, std::string> extra_env) {
    // The object is built directly in the caller's place. It must not move, because the reader
    // thread holds its address.
    return agent_process(path, with_program(path, std::move(args)), bus_address, std::move(extra_env), {});
}

// Strings, arrays and pipes are all prepared before the fork: in a process with several threads,
// the child may only make async-signal-safe calls until exec, and allocating memory is not one.
agent_process::agent_process(const std::string& exec_path, std::vector<std::string> argv,
                             const std::string& bus_address,
                             std::map<std::string, std::string> extra_env, const child_setup& setup) {
    extra_env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_address;
    const detail::c_strings argv_array(std::move(argv));
    const detail::c_strings envp_array(detail::environment_with(extra_env));
    // The write ends are local, so the parent's copies close when the constructor returns. Held
    // any longer, they would keep the reader from ever seeing the end of the output.
    detail::unique_fd out_write, err_write;
    detail::make_pipe(out_fd_, out_write);
    detail::make_pipe(err_fd_, err_write);
    detail::make_pipe(wake_read_, wake_write_);
    const detail::unique_fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    sigset_t empty;
    sigemptyset(&empty);
    const std::string exec_failed = "agent_process: cannot exec " + exec_path + "\n";

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // dup2 clears close-on-exec on the copy, so the standard streams survive exec while the
        // pipe descriptors they came from do not.
        if (null_fd.get() >= 0) ::dup2(null_fd.get(), STDIN_FILENO);
        ::dup2(out_write.get(), STDOUT_FILENO);
        ::dup2(err_write.get(), STDERR_FILENO);
        // Comes after the default streams, so that an entry in setup replaces them.
        for (const auto& [stream, given] : setup.streams) {
            if (given == closed_stream) {
                ::close(stream);
            } else {
                ::dup2(given, stream);
            }
        }
        // exec keeps the signal mask and ignored signals, so without this the child would inherit
        // those of the test.
        if (!setup.inherit_signals) detail::reset_signals_in_child(empty);
        ::execve(exec_path.c_str(), argv_array.get(), envp_array.get());
        // Reached only if execve failed. The message goes to the child's standard error, where
        // err() can show it, and _exit ends the copy without running the test's exit handlers or
        // flushing its buffers.
        [[maybe_unused]] const ssize_t ignored =
            ::write(STDERR_FILENO, exec_failed.data(), exec_failed.size());
        ::_exit(127);
    }
    // Started after the fork, so the child is never copied while this object's reader holds
    // mutex_.
    reader_ = std::thread([this] { read_output(); });
}

agent_process::~agent_process() {
    {
        std::lock_guard lock(reap_mutex_);
        try {
            // A child that has already ended is only reaped. The exception must not leave the
            // destructor, as that would terminate the test program.
            if (!result_ && !reap(WNOHANG)) stop();
        } catch (const std::runtime_error&) {
            // Already reaped elsewhere (SIGCHLD ignored): nothing is left.
        }
    }
    const char stop = 0;
    // A grandchild may still hold the output pipes open, so the reader might never see their end.
    // The byte makes its poll return, without which join could block for good.
    [[maybe_unused]] const ssize_t ignored = ::write(wake_write_.get(), &stop, 1);
    reader_.join();
}

// SIGTERM first, so that a child that ends in order (and valgrind's leak
// check with it) gets the chance; SIGKILL for one that does not.
void agent_process::stop() {
    ::kill(pid_, SIGTERM);
    // Runs with reap_mutex_ held by the destructor. The child is polled every 2 ms for up to five
    // seconds.
    const auto deadline = clock::now() + stop_grace;
    while (!reap(WNOHANG)) {
        if (clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            // Blocks until the killed child is collected, so that no zombie remains.
            reap(0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void agent_process::send_signal(int sig) {
    // Without the lock, another thread could reap the child between the test of result_ and the
    // kill.
    std::lock_guard lock(reap_mutex_);
    // Until reaped the pid cannot have been reused.
    if (!result_) ::kill(pid_, sig);
}

std::string agent_process::out() const { return captured(out_, out_fd_); }

std::string agent_process::err() const { return captured(err_, err_fd_); }

// The reader reads under the mutex, so an empty pipe seen under it means
// that everything written so far has been appended.
std::string agent_process::captured(const stream& s, const detail::unique_fd& fd) const {
    std::unique_lock lock(mutex_);
    // Waits until the pipe is empty or the stream has ended; each read by the reader triggers a
    // new check. A child that writes without pause cannot hold the caller longer than drain_grace,
    // after which the data so far is returned.
    output_changed_.wait_for(lock, drain_grace, [&] {
        int unread = 0;
        return s.ended || ::ioctl(fd.get(), FIONREAD, &unread) != 0 || unread == 0;
    });
    return s.data;
}

bool agent_process::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for(out_, text, timeout);
}

bool agent_process::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for(err_, text, timeout);
}

clock::time_point agent_process::first_out_time(const std::string& text) const {
    return first_time(out_, text);
}

clock::time_point agent_process::first_err_time(const std::string& text) const {
    return first_time(err_, text);
}

std::optional<exit_result> agent_process::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    exit_result result;
    {
        // Held for the whole wait, so send_signal and running called from another thread block
        // until it is over. A timeout of zero still checks the child once.
        std::lock_guard lock(reap_mutex_);
        while (!result_ && !reap(WNOHANG)) {
            if (clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        result = *result_;
    }
    std::unique_lock lock(mutex_);
    // Draining has its own limit, since the exit may come just before the deadline. With a timeout
    // of 100 ms and an exit after 40 ms, the streams get up to ten more seconds to end.
    output_changed_.wait_until(lock, std::max(deadline, clock::now() + drain_grace),
                               [this] { return out_.ended && err_.ended; });
    return result;
}

bool agent_process::running() {
    std::lock_guard lock(reap_mutex_);
    // May reap the child as a side effect; the result is stored for a later wait_exit.
    return !result_ && !reap(WNOHANG);
}

// Needs reap_mutex_ held and result_ still empty, because a second waitpid for the same child
// fails and throws. Returns false if WNOHANG found it running.
bool agent_process::reap(int options) {
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, options);
    } while (done < 0 && errno == EINTR);
    if (done < 0) throw std::runtime_error("waitpid failed for " + std::to_string(pid_));
    if (done == 0) return false;
    // An exit with status 3 gives {true, 3, 0}; death by SIGTERM gives {false, 0, 15}.
    result_ = WIFEXITED(status) ? exit_result{true, WEXITSTATUS(status), 0}
                                : exit_result{false, 0, WTERMSIG(status)};
    return true;
}

void agent_process::read_output() {
    pollfd fds[3] = {{out_fd_.get(), POLLIN, 0}, {err_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    stream* streams[2] = {&out_, &err_};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The destructor wants the thread to end; output still in the pipes is given up.
        if (fds[2].revents != 0) break;
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a closed pipe reports POLLHUP, and the read that
            // follows returns 0 and marks the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n;
            {
                char buffer[65536];
                std::lock_guard lock(mutex_);
                n = ::read(fds[i].fd, buffer, sizeof buffer);
                // Nothing was lost, so the stream stays open and the next poll tries again.
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                const auto now = clock::now();
                stream& s = *streams[i];
                if (n > 0) {
                    s.data.append(buffer, static_cast<std::size_t>(n));
                    // Records the total length so far, not the chunk's own: reads of 5 and 3 bytes
                    // give offsets 5 and 8.
                    s.chunks.emplace_back(s.data.size(), now);
                } else {
                    s.ended = true;
                }
            }
            // A negative fd makes poll skip the entry.
            if (n <= 0) fds[i].fd = -1;
            output_changed_.notify_all();
        }
    }
    // Let waiters stop waiting for output that can no longer come.
    {
        std::lock_guard lock(mutex_);
        out_.ended = err_.ended = true;
    }
    output_changed_.notify_all();
}

bool agent_process::wait_for(const stream& s, const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Searches all the data each time, so text that was split between two reads is found. An ended
    // stream stops the wait early, and the return line then decides.
    output_changed_.wait_for(lock, timeout,
                             [&] { return s.ended || s.data.find(text) != std::string::npos; });
    return s.data.find(text) != std::string::npos;
}

clock::time_point agent_process::first_time(const stream& s, const std::string& text) const {
    std::lock_guard lock(mutex_);
    const auto at = s.data.find(text);
    if (at == std::string::npos) return clock::time_point::max();
    const std::size_t end = at + text.size();
    // Finds the chunk that completed the text. If "ab" and then "cdef" arrived, "bc" ends at
    // offset 3; the chunk offsets are 2 and 6, so the second chunk's time is returned.
    for (const auto& [offset, time] : s.chunks) {
        if (offset >= end) return time;
    }
    return clock::time_point::max();
}

}  // namespace harness
