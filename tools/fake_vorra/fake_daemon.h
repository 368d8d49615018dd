// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// Plays the Bluetooth daemon "org.vorra" on a bus: answers its manager and
// adapter calls as a test configures and records every call it receives.
#pragma once

#include "fake_vorra/bus_client.h"
#include "fake_vorra/names.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fake_vorra {

struct response {
    // no_reply never answers (the caller's library times out); hold keeps
    // the call until answer_held.
    enum class kind { method_return, error, no_reply, hold };

    kind what = kind::method_return;
    std::vector<value> args;
    std::string error_name;
    // Sent as the error's text, also when it is empty.
    std::string error_text;

    template <typename... Values> static response ok(Values... values)
    {
        return returning(std::vector<value>{std::move(values)...});
    }
    static response returning(std::vector<value> args);
    static response error(std::string name, std::string text);
    static response no_reply();
    static response hold();
};

struct recorded_call {
    std::string sender, path, interface, member;
    std::vector<value> args;
    std::chrono::steady_clock::time_point received;
    // What the fake chose to answer (hold: kept for answer_held).
    response answer;
};

// The agent's object path in its RegisterAgent or CreatePairedDevice call.
std::string announced_agent_path(const recorded_call& announcement);

class fake_daemon final : public bus_client {
public:
    // Throws std::runtime_error if take_name is set and the name is not won.
    explicit fake_daemon(const std::string& bus_address, bool take_name = true);
    ~fake_daemon();

    bool own_name(unsigned flags = DBUS_NAME_FLAG_ALLOW_REPLACEMENT | DBUS_NAME_FLAG_DO_NOT_QUEUE);
    // Leaves the name but stays on the bus.
    void drop_name();

    // For "DefaultAdapter", "RegisterAgent", "UnregisterAgent",
    // "CreatePairedDevice"; the response in force when a call arrives decides
    // its answer. Throws std::invalid_argument for other members and for
    // content that cannot be sent.
    void set_response(const std::string& member, response r);
    // FindAdapter by name; names never set answer NoSuchAdapter.
    void set_adapter(const std::string& name, response r);
    void set_default_adapter_missing();

    // Answers the oldest held call of the member; false if there is none.
    // no_reply drops the call unanswered; hold is refused.
    bool answer_held(const std::string& member, response r);

    std::vector<recorded_call> calls() const;
    std::vector<recorded_call> calls(const std::string& member) const;
    // Waits until the nth (0-based) call of the member has been recorded.
    std::optional<recorded_call> wait_for_call(const std::string& member, std::chrono::milliseconds timeout,
                                               std::size_t nth = 0) const;
    // The calls recorded after the first `seen` ones, waiting up to the
    // timeout for at least one; empty if none came.
    std::vector<recorded_call> wait_for_calls_after(std::size_t seen, std::chrono::milliseconds timeout) const;

private:
    bool handle(DBusConnection* connection, DBusMessage* message);
    response choose_response(const recorded_call& call, const std::string& signature) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable call_recorded_;
    std::map<std::string, response> responses_;
    std::map<std::string, response> adapters_;
    std::vector<recorded_call> calls_;

    // Touched only by the pump thread.
    std::map<std::string, std::deque<message_ptr>> held_;
};

} // namespace fake_vorra
