// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The agent settings and run flags: written by the driver at start-up and by
// callbacks inside the dispatch loop, read by the daemon client and the agent
// object.
//
// Every text the agent writes, in whichever module writes it, is part of its
// interface: scripts, services and their logs match these texts byte for
// byte, and the tests check them exactly. Some look like slips; none is to
// be corrected:
// - "Can't get on system bus", "Can't add signal filter" and the "Invalid
//   arguments for ..." diagnostics end without a line end, so the next text
//   on standard error continues their line; only in the journal, where each
//   diagnostic is an entry of its own, do they get one.
// - The long option is --capabilites, eleven letters; --capabilities is
//   refused like any unknown option.
// - A failed call writes two lines, what failed ("Can't register agent",
//   "Can't unregister agent", "Can't find adapter NAME", "Can't create paired
//   device", ...) and then the error's message on a line of its own; a pairing
//   that cannot be started ends with "error create paired device", in lower
//   case.
// - The usage text names only --adapter and --path, the first as
//   adapter-path.
#pragma once

#include <csignal>
#include <cstdlib>
#include <memory>

// A text on the heap (strdup), freed by its owner. The agent keeps its texts
// this way rather than in std::string so that it needs no C++ library at run
// time: loading one would cost it memory and start-up time.
struct free_text {
    void operator()(char* text) const noexcept { std::free(text); }
};
using text_ptr = std::unique_ptr<char, free_text>;

// The answer to PIN code requests, unchanged, and to passkey requests, as a
// number; none until the command line gave it.
inline text_ptr passkey_value;
// Whole seconds to wait before answering a secret request; 0 or less: none.
inline int passkey_delay = 0;
// Reject mode: refuse every PIN code, passkey, confirmation and authorization.
inline int do_reject = 0;
// A Release ends the run; cleared when a pairing is started.
inline int exit_on_release = 1;

// Set by the signal handler, so it must be safe to store from one.
inline volatile std::sig_atomic_t __io_canceled = 0;
// The daemon ended the agent's job (release, departure, pairing reply).
inline volatile std::sig_atomic_t __io_terminated = 0;
// The job failed: a refused pairing, or the daemon gone before it answered.
inline volatile std::sig_atomic_t __io_failed = 0;

// The signals that set __io_canceled once the loop is ready; the answer
// delay waits for exactly these.
inline constexpr int termination_signals[] = {SIGTERM, SIGINT};

inline sigset_t termination_signal_set() noexcept
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal_number : termination_signals)
        sigaddset(&signals, signal_number);
    return signals;
}
