// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// Diagnostics that the journal files as warnings: when standard error is
// the journal's stream, each line written to it starts with "<4>", and
// `journalctl -p warning` tells the agent's errors from its progress.
#pragma once

#include <cstddef>

// Once, before anything is written: when $JOURNAL_STREAM names standard
// error's device and inode, stderr becomes a stream that marks each line.
// Anywhere else nothing changes.
void mark_diagnostics_for_journal() noexcept;

// Writes to standard error as stderr does, the mark included when it is
// due; safe in a signal handler.
void write_diagnostic(const char* text, std::size_t length) noexcept;
