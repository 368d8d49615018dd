// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// A file descriptor closed by its one owner.
#pragma once

#include <utility>

namespace testbed {

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept;

    int get() const noexcept { return fd_; }
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Both ends close on exec; throws std::system_error.
void make_pipe(unique_fd& read_end, unique_fd& write_end);

} // namespace testbed
