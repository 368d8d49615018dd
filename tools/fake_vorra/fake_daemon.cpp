// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "fake_vorra/fake_daemon.h"

#include <stdexcept>

namespace fake_vorra {

namespace {

// Serves method calls arriving on the pump thread from canned responses that a test sets on its
// own thread. Each call goes through handle, which picks a response, records it with the call
// under mutex_, and then replies, stays silent or parks the message in held_. Tests read the
// record through calls and the wait functions, which take the same mutex. Parked messages belong
// to the pump thread, so answer_held reaches them by running a job there. Responses handed in by a
// test are checked for sendable content before they are stored or used.
struct method_signature {
    const char* interface;
    const char* member;
    const char* signature;
};

// The adapter methods are served on any path; the manager only on "/".
constexpr method_signature adapter_methods[] = {
    {adapter_interface, "RegisterAgent", "os"},
    {adapter_interface, "UnregisterAgent", "o"},
    {adapter_interface, "CreatePairedDevice", "sos"},
};

// Both names must match, so a call sent without an interface, recorded as an empty string, finds
// nothing. The result points into the static table and needs no freeing; nullptr means the call is
// no adapter method.
const method_signature* find_adapter_method(const std::string& interface, const std::string& member)
{
    for (const auto& method : adapter_methods) {
        if (interface == method.interface && member == method.member)
            return &method;
    }
    return nullptr;
}

void send_response(DBusConnection* connection, DBusMessage* call, const response& r)
{
    message_ptr message;
    if (r.what == response::kind::error) {
        message.reset(dbus_message_new_error(call, r.error_name.c_str(), r.error_text.c_str()));
    } else {
        message.reset(dbus_message_new_method_return(call));
        if (message)
            append_args(message.get(), r.args);
    }
    // The handle is null when libdbus had no memory for the reply; then nothing is sent.
    if (message)
        dbus_connection_send(connection, message.get(), nullptr);
}

// Rejects in the caller's thread what would otherwise fail on the pump thread.
void check_sendable(const response& r)
{
    // An error name needs at least two parts joined by dots: "org.vorra.Error.NoSuchAdapter"
    // passes, a bare "Failed" throws.
    if (r.what == response::kind::error && !dbus_validate_error_name(r.error_name.c_str(), nullptr)) {
        throw std::invalid_argument("invalid error name " + r.error_name);
    }
    if (r.what == response::kind::method_return) {
        // This message is never sent. append_args validates while it appends, so a bad object path
        // throws here; no_reply and hold carry nothing to check.
        message_ptr scratch(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_CALL));
        if (!scratch)
            throw std::bad_alloc();
        append_args(scratch.get(), r.args);
    }
}

} // namespace

// RegisterAgent has signature "os", so the path is argument 0; CreatePairedDevice has "sos", so it
// is argument 1. A call recorded with too few arguments makes at() throw std::out_of_range.
std::string announced_agent_path(const recorded_call& announcement)
{
    return announcement.args.at(announcement.member == "RegisterAgent" ? 0 : 1).text;
}

response response::returning(std::vector<value> args)
{
    response r;
    r.args = std::move(args);
    return r;
}

response response::error(std::string name, std::string text)
{
    response r;
    r.what = kind::error;
    r.error_name = std::move(name);
    r.error_text = std::move(text);
    return r;
}

response response::no_reply()
{
    response r;
    r.what = kind::no_reply;
    return r;
}

response response::hold()
{
    response r;
    r.what = kind::hold;
    return r;
}

fake_daemon::fake_daemon(const std::string& bus_address, bool take_name) : bus_client(bus_address)
{
    // These four keys are the whole set that set_response accepts. The maps are filled before the
    // handler is installed because the pump thread may read them from then on.
    responses_["DefaultAdapter"] = response::ok(value::object_path(default_adapter_path));
    responses_["RegisterAgent"] = response::ok();
    responses_["UnregisterAgent"] = response::ok();
    responses_["CreatePairedDevice"] = response::hold();
    adapters_["hci0"] = response::ok(value::object_path(default_adapter_path));
    set_method_handler(
        [this](DBusConnection* connection, DBusMessage* message) { return handle(connection, message); });
    // The name is requested last, so a client that sees it appear already finds the handler and
    // its responses in place.
    if (take_name && !own_name()) {
        throw std::runtime_error(std::string("cannot own ") + daemon_name);
    }
}

// The pump must stop before the state its handler uses is destroyed.
fake_daemon::~fake_daemon()
{
    disconnect();
}

bool fake_daemon::own_name(unsigned flags)
{
    return request_name(daemon_name, flags);
}

void fake_daemon::drop_name()
{
    release_name(daemon_name);
}

void fake_daemon::set_response(const std::string& member, response r)
{
    std::lock_guard lock(mutex_);
    auto found = responses_.find(member);
    if (found == responses_.end())
        throw std::invalid_argument("no configurable member " + member);
    // Checked before the assignment, so a refused response leaves the former one in force.
    check_sendable(r);
    found->second = std::move(r);
}

void fake_daemon::set_adapter(const std::string& name, response r)
{
    check_sendable(r);
    std::lock_guard lock(mutex_);
    // Adds the adapter or replaces its entry; unlike members, adapter names are not limited to a
    // known set.
    adapters_[name] = std::move(r);
}

void fake_daemon::set_default_adapter_missing()
{
    // Changes DefaultAdapter alone; FindAdapter still answers from adapters_.
    set_response("DefaultAdapter", response::error(no_such_adapter_error, "No such adapter"));
}

bool fake_daemon::answer_held(const std::string& member, response r)
{
    if (r.what == response::kind::hold)
        throw std::invalid_argument("a held call cannot be held again");
    check_sendable(r);
    // Blocks until the pump has run the job. False stands both for no held call and for a pump
    // that has stopped.
    return run_on_pump<bool>([this, member, r = std::move(r)](DBusConnection* connection) {
               auto found = held_.find(member);
               // A member's queue stays in the map after its last call is taken, so an empty queue
               // must be tested as well as a missing one.
               if (found == held_.end() || found->second.empty())
                   return false;
               // Takes over the reference before the queue entry goes, since the reply is built
               // from the call. With calls A and B held in that order, the first answer goes to A.
               message_ptr call = std::move(found->second.front());
               found->second.pop_front();
               if (r.what != response::kind::no_reply)
                   send_response(connection, call.get(), r);
               return true;
           })
        .value_or(false);
}

std::vector<recorded_call> fake_daemon::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<recorded_call> fake_daemon::calls(const std::string& member) const
{
    std::lock_guard lock(mutex_);
    std::vector<recorded_call> result;
    for (const auto& call : calls_) {
        if (call.member == member)
            result.push_back(call);
    }
    return result;
}

std::optional<recorded_call> fake_daemon::wait_for_call(const std::string& member, std::chrono::milliseconds timeout,
                                                        std::size_t nth) const
{
    std::unique_lock lock(mutex_);
    std::optional<recorded_call> result;
    // The predicate also runs before the first wait, so a call already recorded returns at once.
    // Each run rescans from the start, and seen grows only on a matching member: for nth 1 and the
    // members X, Y, X, the third call is returned.
    call_recorded_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& call : calls_) {
            if (call.member == member && seen++ == nth) {
                result = call;
                return true;
            }
        }
        return false;
    });
    return result;
}

// The index counts calls of every member. calls_ only grows, so a size noted earlier stays a valid
// start: with seen 2 and four calls recorded, the third and fourth are returned.
std::vector<recorded_call> fake_daemon::wait_for_calls_after(std::size_t seen, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    call_recorded_.wait_for(lock, timeout, [&] { return calls_.size() > seen; });
    // After a timeout there may be fewer than seen calls, and the start iterator below would lie
    // past the end.
    if (calls_.size() <= seen)
        return {};
    return {calls_.begin() + static_cast<std::ptrdiff_t>(seen), calls_.end()};
}

bool fake_daemon::handle(DBusConnection* connection, DBusMessage* message)
{
    recorded_call call{text_or_empty(dbus_message_get_sender(message)),
                       text_or_empty(dbus_message_get_path(message)),
                       text_or_empty(dbus_message_get_interface(message)),
                       text_or_empty(dbus_message_get_member(message)),
                       read_args(message),
                       std::chrono::steady_clock::now(),
                       {}};
    const std::string signature = dbus_message_get_signature(message);
    response r;
    {
        // Choosing and recording share one lock, so a concurrent set_response falls wholly before
        // or after this call and the recorded answer is the one acted on.
        std::lock_guard lock(mutex_);
        r = choose_response(call, signature);
        call.answer = r;
        calls_.push_back(call);
    }
    call_recorded_.notify_all();

    if (r.what == response::kind::hold) {
        // Takes a reference of its own, as libdbus drops its reference after dispatch. A waiting
        // test may wake before this line runs, but its answer_held job runs later on this same
        // thread and so finds the call.
        held_[call.member].push_back(message_ptr(dbus_message_ref(message)));
    } else if (r.what != response::kind::no_reply && !dbus_message_get_no_reply(message)) {
        send_response(connection, message, r);
    }
    // True even when nothing was sent: false would let libdbus answer the call itself, and
    // no_reply would no longer leave the caller waiting.
    return true;
}

// The caller must hold mutex_, since both response maps are read here. Returns a copy, which stays
// usable after the lock is released.
response fake_daemon::choose_response(const recorded_call& call, const std::string& signature) const
{
    const method_signature* adapter_method = find_adapter_method(call.interface, call.member);
    const bool is_default_adapter =
        call.path == "/" && call.interface == manager_interface && call.member == "DefaultAdapter";
    const bool is_find_adapter =
        call.path == "/" && call.interface == manager_interface && call.member == "FindAdapter";
    if (!adapter_method && !is_default_adapter && !is_find_adapter) {
        return response::error(DBUS_ERROR_UNKNOWN_METHOD, "Unknown method " + call.member + " on interface " +
                                                              call.interface + " at " + call.path);
    }
    // DefaultAdapter takes no arguments and so expects the empty signature. A FindAdapter call
    // with signature "u" gets an invalid-arguments error instead of a lookup.
    const char* expected = adapter_method ? adapter_method->signature : is_find_adapter ? "s" : "";
    if (signature != expected) {
        return response::error(DBUS_ERROR_INVALID_ARGS,
                               call.member + " takes '" + expected + "', got '" + signature + "'");
    }
    if (is_find_adapter) {
        // front() is valid because the signature check has ensured exactly one string argument.
        auto found = adapters_.find(call.args.front().text);
        return found != adapters_.end() ? found->second : response::error(no_such_adapter_error, "No such adapter");
    }
    // Only DefaultAdapter and the adapter methods get here, and the constructor gave each an
    // entry. A method added to adapter_methods needs one too, or at() throws.
    return responses_.at(call.member);
}

} // namespace fake_vorra
