// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// A scenario: the adapters the simulated daemon serves and the steps it plays
// against the agents that come to it, read from its own small text format.
#pragma once

#include "fake_vorra/bus_client.h"
#include "fake_vorra/value.h"

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace vorra_sim {

struct adapter {
    std::string name;
    std::string path;
};

// What an agent call must be answered with.
struct expected_answer {
    // values: a method return with exactly these arguments (none for "ok").
    enum class kind { any, values, error };

    kind what = kind::any;
    std::vector<fake_vorra::value> values;
    std::string error_name;

    bool is_met_by(const fake_vorra::reply& answer) const;
    std::string to_string() const;
    // As to_string, with the values concealed (conceal_values).
    std::string concealed() const;
};

struct agent_call {
    std::string member;
    std::vector<fake_vorra::value> args;
    expected_answer expected;
};

enum class agent_event { registration, pairing, unregistration, exit };

struct await_step {
    agent_event event;
};

// The daemon's answer to the outstanding CreatePairedDevice.
struct pairing_reply {
    bool success = true;
    std::string error_name;
    std::string error_text;
};

struct step {
    std::string where; // "FILE:LINE" or "-e N", for messages
    std::variant<agent_call, await_step, pairing_reply> what;
};

struct scenario {
    std::vector<adapter> adapters; // the first one is the default adapter
    std::vector<step> steps;
};

class scenario_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws scenario_error for a step that cannot run where it stands, e.g. a
// pairing reply to an agent that registered.
void check_order(const scenario& s);

// Appends the adapters and steps of `text` to `into`. `source` names the text
// in messages: a file name, whose lines are then numbered, or "-e N".
// Throws scenario_error with "WHERE: what is wrong".
void parse_scenario(const std::string& text, const std::string& source, bool numbered_lines, scenario& into);

// Shows a reply as the scenario format writes answers: `ok`,
// `string "0000"`, `error NAME "text"`.
std::string describe_reply(const fake_vorra::reply& answer);
// `error NAME "text"`, or `error NAME` when the text is empty.
std::string describe_error(const std::string& name, const std::string& text);
std::string describe_values(const std::vector<fake_vorra::value>& values);
// As describe_reply and describe_values, but each value shows as its type
// and length alone, `string of 4 bytes`, `uint32 of 6 digits`: what a log
// may hold of a PIN code or a passkey.
std::string conceal_reply(const fake_vorra::reply& answer);
std::string conceal_values(const std::vector<fake_vorra::value>& values);
// In double quotes, with \" and \\ for the quote and the backslash, and
// control characters as \n, \r, \t or \xHH.
std::string quote_text(const std::string& text);

} // namespace vorra_sim
