// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "passkey_input.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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

// What the terminal on standard input was set to before the passkey was
// read, and the same without echo.
termios terminal_before;
termios terminal_quiet;

// The signals whose action is the reader's while the passkey is read: those
// at their default action, which ends or stops the process; one that the
// launcher ignores or handles stays as it is.
sigset_t taken_signals;

// Ending the process by default.
constexpr int ending_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                                  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                                  SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
// Stopping it by default: Ctrl-Z, and a process of the background at the
// terminal.
constexpr int stopping_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void restore_terminal() noexcept
{
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before);
}

void set_default_action(int signal_number) noexcept
{
    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    sigaction(signal_number, &default_action, nullptr);
}

// None of the reader's handlers interrupts another.
void take_signal(int signal_number, void (*handler)(int)) noexcept
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_mask = taken_signals;
    sigaction(signal_number, &action, nullptr);
}

// False when the agent is in the background of its controlling terminal,
// which it must leave alone there: changing it would stop the agent again at
// once.
bool owns_terminal() noexcept
{
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground < 0 || foreground == getpgrp();
}

// The signal still ends the process, by its default action, once the
// terminal echoes again.
void restore_terminal_and_end(int signal_number)
{
    restore_terminal();
    set_default_action(signal_number);
    raise(signal_number);
}

// Stopped, the process leaves the terminal echoing for the shell; continued
// in the foreground, it switches the echo off again before anything more is
// read. Continued in the background, its next read stops it again
// (SIGTTIN), until it is in the foreground.
void restore_terminal_and_stop(int signal_number)
{
    const int saved_errno = errno;
    restore_terminal();
    set_default_action(signal_number);
    // Unblocked in its own handler, the signal stops the process at once; the
    // process goes on from there when it is continued.
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    kill(getpid(), signal_number);
    sigprocmask(SIG_BLOCK, &just_this, nullptr);
    take_signal(signal_number, restore_terminal_and_stop);
    if (owns_terminal())
        tcsetattr(STDIN_FILENO, TCSANOW, &terminal_quiet);
    errno = saved_errno;
}

bool ends_by_default(int signal_number) noexcept
{
    return std::find(std::begin(ending_signals), std::end(ending_signals), signal_number) != std::end(ending_signals) ||
           (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX);
}

bool stops_by_default(int signal_number) noexcept
{
    return std::find(std::begin(stopping_signals), std::end(stopping_signals), signal_number) !=
           std::end(stopping_signals);
}

bool has_default_action(int signal_number) noexcept
{
    struct sigaction current;
    return sigaction(signal_number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_DFL;
}

// Typed at a terminal, the passkey must not be shown, and whatever ends or
// stops the read leaves the terminal echoing; false when standard input is
// no terminal.
bool switch_echo_off() noexcept
{
    if (tcgetattr(STDIN_FILENO, &terminal_before) != 0)
        return false;
    terminal_quiet = terminal_before;
    terminal_quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);

    sigemptyset(&taken_signals);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if ((ends_by_default(signal_number) || stops_by_default(signal_number)) && has_default_action(signal_number))
            sigaddset(&taken_signals, signal_number);
    }
    // Once the set is whole, since each handler blocks the others.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&taken_signals, signal_number) == 1)
            take_signal(signal_number,
                        stops_by_default(signal_number) ? restore_terminal_and_stop : restore_terminal_and_end);
    }

    // From the background the attempt stops the process (SIGTTOU) until it
    // is in the foreground.
    while (tcsetattr(STDIN_FILENO, TCSANOW, &terminal_quiet) != 0 && errno == EINTR) {
    }
    return true;
}

// No handler of the reader's runs meanwhile; a signal that came after the
// read takes its default action once the terminal echoes again.
void switch_echo_back_on() noexcept
{
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &taken_signals, &previous);
    restore_terminal();
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&taken_signals, signal_number) == 1)
            set_default_action(signal_number);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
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
