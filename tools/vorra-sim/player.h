// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// Plays a scenario against the agents that come to the simulated daemon and
// prints one line for every call in either direction.
#pragma once

#include "fake_vorra/fake_daemon.h"
#include "scenario.h"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vorra_sim {

// Set by the signal handler; every wait gives up soon after.
extern volatile std::sig_atomic_t stop_requested;

struct play_options {
    std::chrono::seconds await_timeout{0}; // 0: wait without limit
    int call_timeout_ms = 25000;
    // The agent's answers, and those expected, by type and length alone.
    bool hide_answers = false;
    // RegisterAgent is refused for this long after the player's start.
    std::chrono::seconds refuse_registrations{0};
};

class player {
public:
    player(fake_vorra::fake_daemon& daemon, play_options options);

    // True when every step ran and every answer was as expected; prints the
    // verdict line.
    bool play(const std::vector<step>& steps);

    // Prints the daemon's calls until a stop is requested.
    void serve_until_stopped();

private:
    struct agent {
        std::string name;
        std::string path;
        bool pairing = false;
    };

    bool run(const step& s);
    bool run_call(const agent_call& call, const std::string& where);
    bool run_await(agent_event event, const std::string& where);
    bool run_reply(const pairing_reply& reply, const std::string& where);

    // The agent that a call or a reply addresses: the one found last, else
    // the next to register or ask to pair.
    const agent* addressed_agent(const std::string& where);
    // The next agent to register or ask to pair, as the flags allow, which
    // the later steps address. Null when none does (reported), as for each
    // of these.
    const agent* await_agent(bool registration, bool pairing, const std::string& where);
    // The agent found last, which the scenario's checks promise to the
    // awaits of its unregistration and its exit.
    const agent* found_agent(const std::string& where) const;
    bool await_unregistration(const std::string& where);
    bool await_exit(const std::string& where);

    // Records and prints the daemon's calls that came since the last look,
    // waiting up to `wait` for the first.
    void take_daemon_calls(std::chrono::milliseconds wait);
    std::optional<std::chrono::steady_clock::time_point> await_deadline() const;
    // Accepts registrations again once the refusal's time is up.
    void end_refusal_when_due();
    bool timed_out(const std::optional<std::chrono::steady_clock::time_point>& deadline, const std::string& where,
                   const std::string& what);

    fake_vorra::fake_daemon& daemon_;
    play_options options_;

    std::vector<fake_vorra::recorded_call> daemon_calls_;
    // Daemon calls before this index have been matched by an await already.
    std::size_t next_event_ = 0;
    // Senders of the held CreatePairedDevice calls, oldest first.
    std::deque<std::string> held_pairings_;
    std::optional<agent> agent_;
    std::optional<std::chrono::steady_clock::time_point> refusal_ends_;

    std::size_t checked_ = 0;
    std::size_t unmet_ = 0;
};

} // namespace vorra_sim
