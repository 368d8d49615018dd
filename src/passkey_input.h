// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The passkey as the first line of standard input: from a pipe, a file or a
// credential, or typed at a terminal, which must not show it.
#pragma once

#include <cstddef>

// The longest passkey line that standard input may give.
inline constexpr std::size_t stdin_passkey_limit = 1024;
// Room for such a line and the CR of a CRLF past it; one byte more shows a
// longer line.
inline constexpr std::size_t passkey_line_bytes = stdin_passkey_limit + 2;

// Reads the first line of standard input into `line`, with a terminal's
// echo off while it is typed, and ends it with a zero byte in place of its
// line end. Returns its length, or 0 when standard input holds no usable
// passkey line: nothing, a read error, a line longer than the limit, or one
// with a zero byte. Nothing but `line` ever holds the bytes read.
std::size_t read_passkey_line(char (&line)[passkey_line_bytes]) noexcept;
