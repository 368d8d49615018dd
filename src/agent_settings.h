// The agent settings and run flags: written by the driver at start-up and by
// callbacks inside the dispatch loop, read by the daemon client and the agent
// object.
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
extern text_ptr passkey_value;
// Whole seconds to wait before answering a secret request; 0 or less: none.
extern int passkey_delay;
// Reject mode: refuse every PIN code, passkey, confirmation and authorization.
extern int do_reject;
// A Release ends the run; cleared when a pairing is started.
extern int exit_on_release;

// Set by the signal handler, so it must be safe to store from one.
extern volatile std::sig_atomic_t __io_canceled;
// The daemon ended the agent's job (release, departure, pairing reply).
extern volatile std::sig_atomic_t __io_terminated;
// The job failed: a refused pairing, or the daemon gone before it answered.
extern volatile std::sig_atomic_t __io_failed;
