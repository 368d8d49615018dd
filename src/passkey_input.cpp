// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "passkey_input.h"

#include "agent_settings.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace {

// A standard input that the launcher left non-blocking: its flags belong to
// the launcher too, so the read waits for it rather than change them.
bool wait_for_input() noexcept
{
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    int ready;
    do {
        ready = poll(&input, 1, -1);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// What the terminal on standard input was set to before its echo was
// switched off for the passkey.
termios terminal_before;

void restore_terminal() noexcept
{
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before);
}

// A termination signal during the read still ends the process, by that
// signal, once the terminal echoes again.
void restore_terminal_and_end(int signal_number)
{
    restore_terminal();
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// The termination signals' actions while the echo is off.
struct sigaction actions_before[std::size(termination_signals)];

// Typed at a terminal, the passkey must not be shown; false when standard
// input is no terminal.
bool switch_echo_off() noexcept
{
    if (tcgetattr(STDIN_FILENO, &terminal_before) != 0)
        return false;
    struct sigaction restoring;
    std::memset(&restoring, 0, sizeof restoring);
    restoring.sa_handler = restore_terminal_and_end;
    for (std::size_t i = 0; i < std::size(termination_signals); ++i)
        sigaction(termination_signals[i], &restoring, &actions_before[i]);
    termios quiet = terminal_before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    return true;
}

void switch_echo_back_on() noexcept
{
    restore_terminal();
    for (std::size_t i = 0; i < std::size(termination_signals); ++i)
        sigaction(termination_signals[i], &actions_before[i], nullptr);
}

// Reads until the buffer holds a line end or is full, or the input ends; the
// length read, or -1 on a read error. read(2), not stdio, so that no buffer
// but the caller's ever holds the secret.
ssize_t read_first_line(char* buffer, std::size_t capacity) noexcept
{
    std::size_t length = 0;
    while (length < capacity && std::memchr(buffer, '\n', length) == nullptr) {
        const ssize_t count = read(STDIN_FILENO, buffer + length, capacity - length);
        if (count == 0)
            break;
        if (count < 0) {
            if (errno == EINTR || (errno == EAGAIN && wait_for_input()))
                continue;
            return -1;
        }
        length += static_cast<std::size_t>(count);
    }
    return static_cast<ssize_t>(length);
}

// The bytes before the first line end, or all of them. A CR directly
// before the line feed, or last of all, is part of the line end, as a file
// saved with CRLF has it; one inside the line stays.
std::size_t line_length(const char* text, std::size_t size) noexcept
{
    const void* line_feed = std::memchr(text, '\n', size);
    std::size_t length = line_feed ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - text) : size;
    if (length > 0 && text[length - 1] == '\r')
        --length;
    return length;
}

} // namespace

std::size_t read_passkey_line(char (&line)[passkey_line_bytes]) noexcept
{
    const bool from_terminal = switch_echo_off();
    const ssize_t count = read_first_line(line, sizeof line);
    if (from_terminal)
        switch_echo_back_on();
    const std::size_t length = count > 0 ? line_length(line, static_cast<std::size_t>(count)) : 0;
    // A zero byte would cut the text short without a word.
    if (length == 0 || length > stdin_passkey_limit || std::memchr(line, '\0', length) != nullptr)
        return 0;
    line[length] = '\0';
    return length;
}
