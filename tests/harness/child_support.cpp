/*
 * Supplies what starting a child takes: owned descriptors, pipes, argument and environment arrays,
 * program lookup and a signal reset. Everything except the signal reset belongs before the fork,
 * since it may allocate memory or throw.
 */
#include "harness/child_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace harness::detail {

// Takes ownership of fd and closes the one held before; a negative value leaves the object empty.
void unique_fd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

void make_pipe(unique_fd& read_end, unique_fd& write_end) {
    int fds[2];
    // Close-on-exec is set as the pipe is created, so a child forked by another thread at that
    // moment cannot carry it through exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

// The pointers refer into strings_, which must not change afterwards. The closing null is what
// execve requires.
c_strings::c_strings(std::vector<std::string> strings) : strings_(std::move(strings)) {
    for (auto& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Splits at the first equals sign, so A=b=c keeps b=c as its value. Entries without one
        // are dropped.
        const auto equals = text.find('=');
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : overrides) merged[name] = value;
    std::vector<std::string> result;
    for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
    return result;
}

std::string find_program(const std::string& name, const std::string& fallback_dir) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    // The fallback directory is searched last, or alone when PATH is unset.
    std::istringstream dirs((path ? std::string(path) + ":" : std::string()) + fallback_dir);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error("cannot find program " + name);
}

// Defaults are restored before signals are unblocked, so none can run a handler copied from the
// test.
void reset_signals_in_child(const sigset_t& empty) noexcept {
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    // Only the classic signals can be ignored in a way exec keeps; the
    // kernel refuses SIGKILL and SIGSTOP, which is harmless.
    for (int sig = 1; sig < 32; ++sig) ::sigaction(sig, &fallback, nullptr);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

}  // namespace harness::detail
