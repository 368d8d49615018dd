// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "player.h"

#include <cstdio>
#include <future>
#include <variant>

namespace vorra_sim {

// Runs scenario steps one at a time, while take_daemon_calls prints what the simulated daemon
// received and appends it to daemon_calls_. The awaits for registration, pairing and
// unregistration scan that list from next_event_ on, so a call satisfies at most one await, and
// one that came early still counts unless an earlier scan went past it. A match is stored in
// agent_, which later steps address until await_exit clears it. Waits for agents and their answers
// are cut into slices, between which a stop, a deadline and the end of the registration refusal
// are noticed.
volatile std::sig_atomic_t stop_requested = 0;

namespace {

using namespace std::chrono_literals;
using fake_vorra::agent_interface;
using fake_vorra::recorded_call;
using fake_vorra::response;
using fake_vorra::value;

// Short enough that a signal or a deadline is noticed at once.
constexpr auto poll_slice = 20ms;

std::string format_call(const std::string& member, const std::vector<value>& args)
{
    // describe_values turns an empty list into "ok", which suits an answer but not an argument
    // list, so a call without arguments prints as "Release()".
    return member + "(" + (args.empty() ? "" : describe_values(args)) + ")";
}

std::string describe_response(const response& r)
{
    switch (r.what) {
    case response::kind::method_return:
        return describe_values(r.args);
    case response::kind::error:
        return describe_error(r.error_name, r.error_text);
    case response::kind::no_reply:
        return "no answer";
    case response::kind::hold:
        return "held for the pairing reply";
    }
    return {};
}

std::string describe_duration(std::chrono::steady_clock::duration d)
{
    const double ms = std::chrono::duration<double, std::milli>(d).count();
    char text[32];
    // 12.34 prints as "12.3 ms" and 2500 as "2.500 s".
    if (ms < 1000)
        std::snprintf(text, sizeof text, "%.1f ms", ms);
    else
        std::snprintf(text, sizeof text, "%.3f s", ms / 1000);
    return text;
}

// Problems go to stderr, while the log of calls and the verdict go to stdout.
void report(const std::string& where, const std::string& what)
{
    std::fprintf(stderr, "vorra-sim: %s: %s\n", where.c_str(), what.c_str());
}

// Held and unanswered calls count as accepted too. That lets await pairing match a
// CreatePairedDevice that is still held, and makes await registration pass over a RegisterAgent
// that was refused.
bool accepted(const recorded_call& call)
{
    return call.answer.what != response::kind::error;
}

} // namespace

player::player(fake_vorra::fake_daemon& daemon, play_options options) : daemon_(daemon), options_(options)
{
    // The refusal is in place before the first step runs. With a zero duration refusal_ends_ stays
    // empty and end_refusal_when_due has nothing to do.
    if (options_.refuse_registrations.count() > 0) {
        daemon_.set_response("RegisterAgent", response::error(fake_vorra::not_ready_error, "Not ready"));
        refusal_ends_ = std::chrono::steady_clock::now() + options_.refuse_registrations;
    }
}

// A step that cannot run ends the scenario, whereas an unexpected answer is only counted and the
// remaining steps still run. One wrong answer among three checked gives "1 of 3 answers not as
// expected".
bool player::play(const std::vector<step>& steps)
{
    for (const step& s : steps) {
        if (!run(s)) {
            // A zero wait collects what has already arrived, so that it is printed ahead of the
            // verdict.
            take_daemon_calls(0ms);
            std::printf("scenario failed at %s\n", s.where.c_str());
            return false;
        }
    }
    take_daemon_calls(0ms);
    if (unmet_ != 0) {
        std::printf("scenario failed: %zu of %zu answers not as expected\n", unmet_, checked_);
        return false;
    }
    std::printf("scenario passed: %zu of %zu answers as expected\n", checked_, checked_);
    return true;
}

void player::serve_until_stopped()
{
    while (!stop_requested)
        take_daemon_calls(200ms);
    take_daemon_calls(0ms);
}

bool player::run(const step& s)
{
    if (const auto* call = std::get_if<agent_call>(&s.what))
        return run_call(*call, s.where);
    if (const auto* await = std::get_if<await_step>(&s.what))
        return run_await(await->event, s.where);
    // The last alternative is taken untested: std::get would throw std::bad_variant_access for a
    // kind of step not handled above.
    return run_reply(std::get<pairing_reply>(s.what), s.where);
}

// False means that no agent was found or a stop was requested. An error or an unexpected answer
// still returns true and shows up in unmet_ instead.
bool player::run_call(const agent_call& call, const std::string& where)
{
    const agent* asked_agent = addressed_agent(where);
    if (!asked_agent)
        return false;
    take_daemon_calls(0ms);

    const auto asked = std::chrono::steady_clock::now();
    // Asynchronous, so that this thread can end the refusal and notice a stop while the agent
    // takes its time. Calls the agent makes meanwhile are printed after the answer, by the last
    // take_daemon_calls below.
    auto pending = daemon_.call_async(asked_agent->name, asked_agent->path, std::string(agent_interface), call.member,
                                      call.args, options_.call_timeout_ms);
    while (pending.wait_for(poll_slice) != std::future_status::ready) {
        end_refusal_when_due();
        if (stop_requested) {
            report(where, "stopped while " + call.member + " waited for its answer");
            return false;
        }
    }
    const fake_vorra::reply answer = pending.get();

    const bool hide = options_.hide_answers;
    std::string line = "asked " + format_call(call.member, call.args) + " -> " +
                       (hide ? conceal_reply(answer) : describe_reply(answer)) + " in " +
                       describe_duration(answer.received - answer.sent.value_or(asked));
    // Answers with no stated expectation are left out of both counters, so the verdict covers only
    // what the scenario asked to check.
    if (call.expected.what != expected_answer::kind::any) {
        ++checked_;
        if (call.expected.is_met_by(answer)) {
            line += ", as expected";
        } else {
            ++unmet_;
            line += ", NOT as expected (wanted " + (hide ? call.expected.concealed() : call.expected.to_string()) + ")";
        }
    }
    std::printf("%s\n", line.c_str());
    take_daemon_calls(0ms);
    return true;
}

bool player::run_await(agent_event event, const std::string& where)
{
    switch (event) {
    case agent_event::registration:
        return await_agent(true, false, where) != nullptr;
    case agent_event::pairing:
        return await_agent(false, true, where) != nullptr;
    case agent_event::unregistration:
        return await_unregistration(where);
    case agent_event::exit:
        return await_exit(where);
    }
    return false;
}

bool player::run_reply(const pairing_reply& reply, const std::string& where)
{
    const agent* pairing_agent = addressed_agent(where);
    if (!pairing_agent)
        return false;
    // Without this check, the loop below could drop every held request in search of an agent that
    // has none.
    if (!pairing_agent->pairing) {
        report(where, "agent " + pairing_agent->name + " registered and did not ask to pair");
        return false;
    }
    // Pairing requests of agents played earlier were left unanswered: drop them.
    while (!held_pairings_.empty() && held_pairings_.front() != pairing_agent->name) {
        // Each answer_held goes with one pop_front, which keeps the queue in step with the calls
        // still held. With senders :1.5, :1.5, :1.7 and the agent :1.7, two requests are dropped
        // and the third is answered.
        daemon_.answer_held("CreatePairedDevice", response::no_reply());
        held_pairings_.pop_front();
    }
    if (held_pairings_.empty()) {
        report(where, "the pairing request of " + pairing_agent->name + " has been answered already");
        return false;
    }
    held_pairings_.pop_front();
    const response r = reply.success ? response::ok() : response::error(reply.error_name, reply.error_text);
    // Printed first, so that it comes before what the agent makes of it.
    std::printf("replying to the pairing request of %s: %s\n", pairing_agent->name.c_str(),
                describe_response(r).c_str());
    return daemon_.answer_held("CreatePairedDevice", r);
}

const player::agent* player::addressed_agent(const std::string& where)
{
    // The pointer leads into agent_, so what it shows changes when await_agent finds another
    // agent, and it must not be used after await_exit.
    return agent_ ? &*agent_ : await_agent(true, true, where);
}

const player::agent* player::await_agent(bool registration, bool pairing, const std::string& where)
{
    const auto deadline = await_deadline();
    for (;;) {
        // Calls passed over here are used up as well: an await for pairing that skips a
        // registration hides it from a later await for registration.
        for (; next_event_ < daemon_calls_.size(); ++next_event_) {
            const recorded_call& call = daemon_calls_[next_event_];
            const bool registers = registration && call.member == "RegisterAgent";
            const bool pairs = pairing && call.member == "CreatePairedDevice";
            if ((registers || pairs) && accepted(call)) {
                agent_ = agent{call.sender, fake_vorra::announced_agent_path(call), pairs};
                ++next_event_;
                return &*agent_;
            }
        }
        const char* what = registration && pairing ? "no agent registered or asked to pair"
                           : registration          ? "no agent registered"
                                                   : "no agent asked to pair";
        // Tested only after the scan, so a call that came in during the last slice still matches
        // even if the deadline has passed since.
        if (timed_out(deadline, where, what))
            return nullptr;
        take_daemon_calls(poll_slice);
    }
}

const player::agent* player::found_agent(const std::string& where) const
{
    if (agent_)
        return &*agent_;
    report(where, "no agent has registered or asked to pair");
    return nullptr;
}

bool player::await_unregistration(const std::string& where)
{
    const agent* registered = found_agent(where);
    if (!registered)
        return false;
    const auto deadline = await_deadline();
    for (;;) {
        for (; next_event_ < daemon_calls_.size(); ++next_event_) {
            const recorded_call& call = daemon_calls_[next_event_];
            // Both sender and path must match, so another client, or the same one giving up
            // another path, does not end the wait. agent_ stays set, which lets await exit follow.
            if (call.member == "UnregisterAgent" && call.sender == registered->name && accepted(call) &&
                call.args.at(0).text == registered->path) {
                ++next_event_;
                return true;
            }
        }
        if (timed_out(deadline, where, "agent " + registered->name + " did not unregister"))
            return false;
        take_daemon_calls(poll_slice);
    }
}

bool player::await_exit(const std::string& where)
{
    const agent* leaving = found_agent(where);
    if (!leaving)
        return false;
    const auto deadline = await_deadline();
    for (;;) {
        // The bus itself is asked in each round, because an agent that just disconnects makes no
        // call that could be found in daemon_calls_.
        const fake_vorra::reply r = daemon_.call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, std::string(DBUS_INTERFACE_DBUS),
                                                 "NameHasOwner", {value::string(leaving->name)}, 5000);
        // The size is checked here because front() below needs a value to be there.
        if (r.is_error || r.args.size() != 1) {
            report(where, "cannot ask the bus about " + leaving->name + ": " + describe_reply(r));
            return false;
        }
        if (r.args.front().number == 0)
            break;
        if (timed_out(deadline, where, "agent " + leaving->name + " did not leave the bus"))
            return false;
        take_daemon_calls(poll_slice);
    }
    // Whatever the agent called before leaving is printed ahead of the line that says it left.
    take_daemon_calls(0ms);
    std::printf("%s left the bus\n", leaving->name.c_str());
    // Comes after the last use of `leaving`, which points into agent_. The next call or reply then
    // waits for a new agent.
    agent_.reset();
    return true;
}

void player::end_refusal_when_due()
{
    // Polled rather than run by a timer, so the refusal can last slightly longer than asked.
    // Clearing refusal_ends_ makes the switch happen once.
    if (refusal_ends_ && std::chrono::steady_clock::now() >= *refusal_ends_) {
        daemon_.set_response("RegisterAgent", response::ok());
        refusal_ends_.reset();
    }
}

void player::take_daemon_calls(std::chrono::milliseconds wait)
{
    end_refusal_when_due();
    // The size of daemon_calls_ tells the daemon how many calls were seen already, so each call
    // must be appended exactly once, or later ones would be repeated or missed.
    for (recorded_call& call : daemon_.wait_for_calls_after(daemon_calls_.size(), wait)) {
        std::string line = call.sender + " called " + format_call(call.member, call.args);
        if (call.path != "/")
            line += " on " + call.path;
        std::printf("%s -> %s\n", line.c_str(), describe_response(call.answer).c_str());
        if (call.answer.what == response::kind::hold)
            held_pairings_.push_back(call.sender);
        daemon_calls_.push_back(std::move(call));
    }
}

std::optional<std::chrono::steady_clock::time_point> player::await_deadline() const
{
    // Without a deadline, timed_out gives up only when a stop is requested.
    if (options_.await_timeout.count() == 0)
        return std::nullopt;
    return std::chrono::steady_clock::now() + options_.await_timeout;
}

bool player::timed_out(const std::optional<std::chrono::steady_clock::time_point>& deadline, const std::string& where,
                       const std::string& what)
{
    // `what` is worded to fit both endings: "no agent registered yet" here and "no agent
    // registered within 30 s" below.
    if (stop_requested) {
        report(where, "stopped while waiting: " + what + " yet");
        return true;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        report(where, what + " within " + std::to_string(options_.await_timeout.count()) + " s");
        return true;
    }
    return false;
}

} // namespace vorra_sim
