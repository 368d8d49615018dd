// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "testbed/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace testbed {

namespace {

using clock = std::chrono::steady_clock;

// How long a child may take to end on SIGTERM when its owner is done with it.
constexpr auto stop_grace = std::chrono::seconds(5);

// Bounds the drain after exit, for a grandchild that keeps the pipes open.
constexpr auto drain_grace = std::chrono::seconds(10);

std::string find_program(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    std::istringstream dirs((path ? std::string(path) + ":" : std::string()) + "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty())
            continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    throw std::runtime_error("cannot find program " + name);
}

// This process's environment with the overrides applied, as "NAME=value".
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides)
{
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : overrides)
        merged[name] = value;
    std::vector<std::string> result;
    for (const auto& [name, value] : merged)
        result.push_back(name + "=" + value);
    return result;
}

// A null-terminated array over the strings, as posix_spawn wants them.
std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

void check_spawn(int error, const char* what)
{
    if (error != 0)
        throw std::system_error(error, std::generic_category(), what);
}

// One of posix_spawn's own records, released whatever happens.
template <typename Record, int (*init)(Record*), int (*destroy)(Record*)> struct spawn_record {
    Record record;
    spawn_record() { init(&record); }
    ~spawn_record() { destroy(&record); }
    spawn_record(const spawn_record&) = delete;
    spawn_record& operator=(const spawn_record&) = delete;
};

using file_actions =
    spawn_record<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using spawn_attributes = spawn_record<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// A descriptor already in place is left there, open as it is.
void move_to(file_actions& files, int fd, int target)
{
    if (fd == command::closed)
        check_spawn(posix_spawn_file_actions_addclose(&files.record, target), "posix_spawn_file_actions_addclose");
    else if (fd != target)
        check_spawn(posix_spawn_file_actions_adddup2(&files.record, fd, target), "posix_spawn_file_actions_adddup2");
}

// The signals and the process group that the command asks for.
void set_attributes(spawn_attributes& spawn, const command& what)
{
    short flags = 0;
    if (!what.inherit_signals) {
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&spawn.record, &all);
        posix_spawnattr_setsigmask(&spawn.record, &none);
        flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    }
    if (what.own_process_group) {
        posix_spawnattr_setpgroup(&spawn.record, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&spawn.record, flags);
}

// The stream's descriptor in the child: the write end of a new pipe, whose
// read end goes to `read_end`, when it is captured.
int child_end(int fd, unique_fd& read_end, unique_fd& write_end)
{
    if (fd != command::captured)
        return fd;
    make_pipe(read_end, write_end);
    return write_end.get();
}

} // namespace

child_process::child_process(command what)
{
    if (what.argv.empty())
        throw std::invalid_argument("child_process: no program to run");
    unique_fd out_write;
    unique_fd err_write;
    const int out_fd = child_end(what.out_fd, out_fd_, out_write);
    const int err_fd = child_end(what.err_fd, err_fd_, err_write);
    out_.ended = out_fd_.get() < 0;
    err_.ended = err_fd_.get() < 0;
    const bool capturing = !out_.ended || !err_.ended;
    if (capturing)
        make_pipe(wake_read_, wake_write_);

    const std::string program = find_program(what.argv.front());
    std::vector<std::string> environment = environment_with(what.environment);
    const std::vector<char*> argument_pointers = pointers_to(what.argv);
    const std::vector<char*> environment_pointers = pointers_to(environment);
    file_actions files;
    if (what.in_fd == command::null_input)
        check_spawn(posix_spawn_file_actions_addopen(&files.record, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
                    "posix_spawn_file_actions_addopen");
    else
        move_to(files, what.in_fd, STDIN_FILENO);
    move_to(files, out_fd, STDOUT_FILENO);
    move_to(files, err_fd, STDERR_FILENO);
    // What this process holds without close-on-exec, such as its own
    // launcher's descriptors, is none of the child's business.
    check_spawn(posix_spawn_file_actions_addclosefrom_np(&files.record, STDERR_FILENO + 1),
                "posix_spawn_file_actions_addclosefrom_np");
    spawn_attributes spawn;
    set_attributes(spawn, what);
    const int error = posix_spawn(&pid_, program.c_str(), &files.record, &spawn.record, argument_pointers.data(),
                                  environment_pointers.data());
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "cannot start " + program);
    // Without a thread when nothing is read, so that starting a child costs
    // no more than the spawn.
    if (capturing)
        reader_ = std::thread([this] { read_output(); });
}

child_process::~child_process()
{
    stop(stop_grace);
    if (!reader_.joinable())
        return;
    const char stop = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_write_.get(), &stop, 1);
    reader_.join();
}

void child_process::kill() noexcept
{
    stop(std::chrono::milliseconds(0));
}

// SIGTERM first, so that a child that ends in order (and valgrind's leak
// check with it) gets the chance; SIGKILL for one that does not within the
// grace period.
void child_process::stop(std::chrono::milliseconds grace) noexcept
{
    std::lock_guard lock(reap_mutex_);
    // A child that waitpid cannot find was reaped elsewhere (SIGCHLD
    // ignored): nothing is left of it.
    const auto gone = [this](int options) { return try_reap(options) != reaping::running; };
    if (result_ || gone(WNOHANG))
        return;
    if (grace.count() > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = clock::now() + grace;
        while (clock::now() < deadline) {
            if (gone(WNOHANG))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ::kill(pid_, SIGKILL);
    try_reap(0);
}

void child_process::send_signal(int sig)
{
    std::lock_guard lock(reap_mutex_);
    // Until reaped the pid cannot have been reused.
    if (!result_)
        ::kill(pid_, sig);
}

std::string child_process::out() const
{
    return captured(out_, out_fd_);
}

std::string child_process::err() const
{
    return captured(err_, err_fd_);
}

// The reader reads under the mutex, so an empty pipe seen under it means
// that everything written so far has been appended.
std::string child_process::captured(const stream& s, const unique_fd& fd) const
{
    std::unique_lock lock(mutex_);
    output_changed_.wait_for(lock, drain_grace, [&] {
        int unread = 0;
        return s.ended || ::ioctl(fd.get(), FIONREAD, &unread) != 0 || unread == 0;
    });
    return s.data;
}

bool child_process::wait_for_out(const std::string& text, std::chrono::milliseconds timeout, std::size_t from)
{
    return wait_for(out_, text, timeout, from);
}

bool child_process::wait_for_err(const std::string& text, std::chrono::milliseconds timeout, std::size_t from)
{
    return wait_for(err_, text, timeout, from);
}

clock::time_point child_process::first_out_time(const std::string& text) const
{
    std::lock_guard lock(mutex_);
    const auto at = out_.data.find(text);
    if (at == std::string::npos)
        return clock::time_point::max();
    const std::size_t end = at + text.size();
    for (const auto& [offset, time] : out_.chunks) {
        if (offset >= end)
            return time;
    }
    return clock::time_point::max();
}

std::map<int, std::string> child_process::open_descriptors() const
{
    std::map<int, std::string> descriptors;
    std::error_code error;
    const std::filesystem::path folder = "/proc/" + std::to_string(pid_) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        // One closed since the folder was read is gone.
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (!error)
            descriptors[std::stoi(entry.path().filename().string())] = target.string();
    }
    return descriptors;
}

std::optional<exit_result> child_process::wait_exit(std::chrono::milliseconds timeout)
{
    const auto deadline = clock::now() + timeout;
    std::optional<exit_result> result;
    {
        std::lock_guard lock(reap_mutex_);
        while (!result_ && !reap(WNOHANG)) {
            if (clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        result = result_;
    }
    std::unique_lock lock(mutex_);
    output_changed_.wait_until(lock, std::max(deadline, clock::now() + drain_grace),
                               [this] { return out_.ended && err_.ended; });
    return result;
}

bool child_process::running()
{
    std::lock_guard lock(reap_mutex_);
    return !result_ && !reap(WNOHANG);
}

bool child_process::reap(int options)
{
    const reaping outcome = try_reap(options);
    if (outcome == reaping::failed)
        throw std::runtime_error("waitpid failed for " + std::to_string(pid_));
    return outcome == reaping::ended;
}

child_process::reaping child_process::try_reap(int options) noexcept
{
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, options);
    } while (done < 0 && errno == EINTR);
    if (done < 0)
        return reaping::failed;
    if (done == 0)
        return reaping::running;
    result_ = WIFEXITED(status) ? exit_result{true, WEXITSTATUS(status), 0} : exit_result{false, 0, WTERMSIG(status)};
    return reaping::ended;
}

void child_process::read_output()
{
    pollfd fds[3] = {{out_fd_.get(), POLLIN, 0}, {err_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    stream* streams[2] = {&out_, &err_};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents != 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n;
            {
                char buffer[65536];
                std::lock_guard lock(mutex_);
                // poll found the pipe readable, so this read returns at
                // once; it is under the mutex for captured().
                // NOLINTNEXTLINE(clang-analyzer-unix.BlockInCriticalSection)
                n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                const auto now = clock::now();
                stream& s = *streams[i];
                if (n > 0) {
                    s.data.append(buffer, static_cast<std::size_t>(n));
                    s.chunks.emplace_back(s.data.size(), now);
                } else {
                    s.ended = true;
                }
            }
            // A negative fd makes poll skip the entry.
            if (n <= 0)
                fds[i].fd = -1;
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

bool child_process::wait_for(const stream& s, const std::string& text, std::chrono::milliseconds timeout,
                             std::size_t from)
{
    std::unique_lock lock(mutex_);
    const auto holds_text = [&] { return s.data.size() >= from && s.data.find(text, from) != std::string::npos; };
    output_changed_.wait_for(lock, timeout, [&] { return s.ended || holds_text(); });
    return holds_text();
}

} // namespace testbed
