// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "testbed/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace testbed {

// Closes the held descriptor first, so fd must not be the one already held.
void unique_fd::reset(int fd) noexcept
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept
{
    // other is emptied before reset() runs, so a self-move puts the same descriptor back unclosed.
    reset(std::exchange(other.fd_, -1));
    return *this;
}

void make_pipe(unique_fd& read_end, unique_fd& write_end)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

} // namespace testbed
