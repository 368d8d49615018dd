// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "testbed/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

namespace testbed {

namespace {

// Reads errno, so it must come straight after the call that failed, before anything else can
// change it.
[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

// O_NOCTTY keeps the calling process from taking the new terminal as its controlling one.
pseudo_terminal::pseudo_terminal() : keyboard_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC))
{
    if (keyboard_.get() < 0)
        fail("posix_openpt");
    // The other side cannot be opened until it is unlocked, so both calls come before open().
    if (::grantpt(keyboard_.get()) != 0 || ::unlockpt(keyboard_.get()) != 0)
        fail("unlockpt");
    char name[128];
    if (::ptsname_r(keyboard_.get(), name, sizeof name) != 0)
        fail("ptsname_r");
    terminal_ = unique_fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal_.get() < 0)
        fail("open the terminal's side");
}

termios pseudo_terminal::settings() const
{
    termios now{};
    if (::tcgetattr(terminal_.get(), &now) != 0)
        fail("tcgetattr");
    return now;
}

void pseudo_terminal::type(const std::string& text)
{
    if (::write(keyboard_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fail("write to the terminal");
}

// The wait starts afresh after each chunk: output every 10 ms with a quiet of 50 ms keeps the loop
// going, and 50 ms of silence ends it. Holding terminal_ open keeps read() from failing with a
// hangup when a child exits.
std::string pseudo_terminal::written_back(std::chrono::milliseconds quiet)
{
    std::string text;
    pollfd keyboard{keyboard_.get(), POLLIN, 0};
    while (::poll(&keyboard, 1, static_cast<int>(quiet.count())) > 0) {
        char buffer[256];
        const ssize_t count = ::read(keyboard_.get(), buffer, sizeof buffer);
        if (count <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

// Compares field by field, since memcmp would also see padding; line speeds are left out.
bool same_settings(const termios& a, const termios& b) noexcept
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

} // namespace testbed
