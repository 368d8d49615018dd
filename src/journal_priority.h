// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// Diagnostics on standard error, each with the priority that the journal
// files it at when standard error is the journal's stream: there every line
// starts with its syslog priority ("<3>" and so on), so that `journalctl -p
// warning` lists the faults and none of the routine. Anywhere else the texts
// go out exactly as they are, without a mark and without a line end that they
// do not have.
#pragma once

#include <cstddef>
#include <initializer_list>

// syslog's priorities, as the digit that the journal reads off a line.
enum class priority : char {
    // The run ends with status 1 because of it.
    error = '3',
    // A fault or a refusal that the run survives.
    warning = '4',
    // A normal end, and the first round of a wait.
    notice = '5',
    // Routine: every later round of the same wait.
    info = '6',
};

// Once, before anything is written: when $JOURNAL_STREAM names standard
// error's device and inode, diagnostics are marked from here on, and stderr
// becomes a stream that marks what the C library and libdbus write there
// themselves. Anywhere else nothing changes.
void mark_diagnostics_for_journal() noexcept;

// Writes one diagnostic, the texts one after the other, to stderr. For the
// journal each of its lines is marked with `level`, a last line without a
// line end gets one, so that the diagnostic is an entry of its own even on a
// stream that it shares with standard output, and a line longer than the
// journal takes whole is cut into lines that it does. A write that fails or
// that a signal interrupts drops the rest of the diagnostic.
void report(priority level, std::initializer_list<const char*> texts) noexcept;

inline void report(priority level, const char* text) noexcept
{
    report(level, {text});
}

// The same for one text, safe in a signal handler.
void report_from_signal_handler(priority level, const char* text, std::size_t length) noexcept;

// The priority of what the C library and libdbus write to stderr themselves
// (the option parser's diagnostics, libdbus's warnings) in the journal:
// warning until set otherwise.
void set_library_priority(priority level) noexcept;
