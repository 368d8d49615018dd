// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// A pseudo-terminal, for a child whose standard input is a terminal: the
// caller types at it and reads what the terminal writes back, its echo.
#pragma once

#include "testbed/unique_fd.h"

#include <termios.h>

#include <chrono>
#include <string>

namespace testbed {

class pseudo_terminal {
public:
    // Throws std::system_error.
    pseudo_terminal();

    // The terminal's side, to hand to the child; it stays open here too.
    int terminal() const noexcept { return terminal_.get(); }
    // Its settings as they are now; throws std::system_error.
    termios settings() const;
    // Throws std::system_error.
    void type(const std::string& text);
    // What the terminal has written back until nothing more came for `quiet`.
    std::string written_back(std::chrono::milliseconds quiet);

private:
    unique_fd keyboard_, terminal_;
};

// The same input, output, control and local modes and special characters.
bool same_settings(const termios& a, const termios& b) noexcept;

} // namespace testbed
