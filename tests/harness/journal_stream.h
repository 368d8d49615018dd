// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// Standing in for the journal: a pipe that the agent writes into, named by
// $JOURNAL_STREAM as the service manager names the journal's stream.
#pragma once

#include "testbed/unique_fd.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

namespace harness {

// What $JOURNAL_STREAM holds when the descriptor is the journal's stream:
// its device and inode in decimal.
inline std::string journal_stream_of(int descriptor)
{
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0)
        throw std::runtime_error("cannot stat descriptor " + std::to_string(descriptor));
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

class journal_pipe {
public:
    journal_pipe() { testbed::make_pipe(read_end_, write_end_); }

    // The end that the agent gets as its standard error, or as both of its
    // output streams.
    int agent_end() const { return write_end_.get(); }
    std::string journal_stream() const { return journal_stream_of(write_end_.get()); }

    // Once the agent has started: the agent's copy is then the only writer,
    // and the pipe ends when the agent does.
    void close_test_end() { write_end_.reset(); }

    // Everything that arrived until the writers are gone.
    std::string read_all()
    {
        while (read_some(-1)) {
        }
        return text_;
    }

    // True once what arrived holds `text`; false at the timeout or the end.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (text_.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count())))
                return false;
        }
        return true;
    }

private:
    // False at the end of the pipe or when nothing came within the timeout.
    bool read_some(int timeout_ms)
    {
        pollfd readable{read_end_.get(), POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&readable, 1, timeout_ms);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0)
            return false;
        char buffer[4096];
        const ssize_t count = ::read(read_end_.get(), buffer, sizeof buffer);
        if (count <= 0)
            return false;
        text_.append(buffer, static_cast<std::size_t>(count));
        return true;
    }

    testbed::unique_fd read_end_, write_end_;
    std::string text_;
};

} // namespace harness
