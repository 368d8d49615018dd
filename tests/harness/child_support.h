// Pieces shared by the fixtures that start child processes: everything a
// child needs is prepared before fork, since after it only async-signal-safe
// calls are allowed.
#pragma once

#include <csignal>
#include <map>
#include <string>
#include <vector>

namespace harness::detail {

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const noexcept { return fd_; }
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Both ends close on exec; throws std::system_error.
void make_pipe(unique_fd& read_end, unique_fd& write_end);

// A null-terminated char* array over owned strings, as execve wants.
class c_strings {
public:
    explicit c_strings(std::vector<std::string> strings);
    c_strings(const c_strings&) = delete;
    c_strings& operator=(const c_strings&) = delete;

    char* const* get() const noexcept { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// The test's environment with the overrides applied, as "NAME=value" entries.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides);

// A name with a slash is used as it is, otherwise looked up on PATH and then
// in the fallback directory; throws std::runtime_error if not found.
std::string find_program(const std::string& name, const std::string& fallback_dir = "/usr/bin");

// Gives a forked child default dispositions and an empty mask, so that
// signals the test process ignores or blocks reach the child normally.
// Async-signal-safe; `empty` must be prepared before fork.
void reset_signals_in_child(const sigset_t& empty) noexcept;

}  // namespace harness::detail
