// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "fake_vorra/bus_client.h"

#include <new>
#include <stdexcept>
#include <vector>

namespace fake_vorra {

namespace {

// Short so that jobs from other threads and timeouts are served promptly.
constexpr int pump_interval_ms = 5;

// Builds a reply for a failure found on this side of the bus. It has the same form as an error
// from a peer, so callers need only one check, but no sender is filled in.
reply local_error(const char* name, const char* text)
{
    reply r;
    r.is_error = true;
    r.error_name = name;
    r.error_text = text;
    r.received = std::chrono::steady_clock::now();
    return r;
}

reply to_reply(DBusMessage* message)
{
    reply r;
    // Stamped before the arguments are decoded, so the measured time of a call does not include
    // that work.
    r.received = std::chrono::steady_clock::now();
    r.is_error = dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_ERROR;
    // Both the error name and the sender may be absent, and libdbus then returns null, which a
    // std::string must not be given.
    if (const char* name = dbus_message_get_error_name(message))
        r.error_name = name;
    if (const char* sender = dbus_message_get_sender(message))
        r.sender = sender;
    r.signature = dbus_message_get_signature(message);
    r.args = read_args(message);
    // By D-Bus custom the first argument of an error, if it is a string, is the text for people.
    // An error without one leaves error_text unset.
    if (r.is_error && !r.args.empty() && r.args.front().type == DBUS_TYPE_STRING) {
        r.error_text = r.args.front().text;
    }
    return r;
}

// Throws std::invalid_argument, naming what is not valid.
void require_valid(bool valid, const std::string& what)
{
    if (!valid)
        throw std::invalid_argument("invalid " + what);
}

// Holds the promise of one pending call; if libdbus drops the call without
// completing it, the waiter still gets an error instead of a broken promise.
struct pending_reply {
    std::promise<reply> promise;
    // Tells the destructor whether the promise is still open. Setting a promise twice throws, so
    // complete() may run once at most.
    bool done = false;
    // Stays empty if the call never got as far as being sent, and is copied into the reply so that
    // a caller can tell.
    std::optional<std::chrono::steady_clock::time_point> sent;

    void complete(reply r)
    {
        done = true;
        r.sent = sent;
        promise.set_value(std::move(r));
    }
    ~pending_reply()
    {
        // Runs when the last shared_ptr goes, be it held by an unrun job or by libdbus.
        if (!done)
            promise.set_value(local_error(DBUS_ERROR_DISCONNECTED, "Call dropped"));
    }
};

void on_pending_complete(DBusPendingCall* pending, void* data)
{
    // Stealing takes over the reference to the reply, which message_ptr then releases.
    message_ptr message(dbus_pending_call_steal_reply(pending));
    // The data is a shared_ptr on the heap. It is not deleted here, because libdbus does that
    // through free_pending_reply().
    auto& waiter = *static_cast<std::shared_ptr<pending_reply>*>(data);
    waiter->complete(message ? to_reply(message.get()) : local_error(DBUS_ERROR_NO_REPLY, "No reply"));
}

void free_pending_reply(void* data)
{
    delete static_cast<std::shared_ptr<pending_reply>*>(data);
}

} // namespace

bus_client::bus_client(const std::string& bus_address)
{
    // Must come before the connection is made, as it is opened on this thread and then used on the
    // pump's. Repeated calls from further clients do no harm.
    dbus_threads_init_default();
    scoped_error error;
    // A private connection belongs to this object alone, so pump() may close it. Closing a shared
    // one is not allowed by libdbus.
    connection_.reset(dbus_connection_open_private(bus_address.c_str(), error.get()));
    if (!connection_) {
        throw std::runtime_error("cannot connect to " + bus_address + ": " + error.message());
    }
    // With this flag on, libdbus would end the whole process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(connection_.get(), FALSE);
    if (!dbus_bus_register(connection_.get(), error.get())) {
        throw std::runtime_error("cannot register on " + bus_address + ": " + error.message());
    }
    // Stored before the pump starts, so unique_name() never has to touch the connection.
    unique_name_ = dbus_bus_get_unique_name(connection_.get());
    // Neither can fail for lack of anything but memory, which a test cannot
    // recover from anyway.
    dbus_connection_set_timeout_functions(connection_.get(), add_timeout, remove_timeout, toggle_timeout, this,
                                          nullptr);
    dbus_connection_add_filter(connection_.get(), filter, this, nullptr);
    // Started last: up to here this thread uses the connection, from here on the pump alone does.
    pump_ = std::thread([this] { pump(); });
}

bus_client::~bus_client()
{
    disconnect();
}

std::string bus_client::unique_name() const
{
    return unique_name_;
}

bool bus_client::request_name(const std::string& name, unsigned flags)
{
    return request_name_answer(name, flags).owned();
}

name_request bus_client::request_name_answer(const std::string& name, unsigned flags)
{
    // Checked first because libdbus treats a malformed name as a mistake in the program and not as
    // an error it reports.
    require_valid(dbus_validate_bus_name(name.c_str(), nullptr), "bus name " + name);
    return run_on_pump<name_request>([name, flags](DBusConnection* connection) {
               scoped_error error;
               name_request answer;
               // A failed request gives -1, so the number is stored only if no error is set.
               const int result = dbus_bus_request_name(connection, name.c_str(), flags, error.get());
               if (error.is_set()) {
                   answer.error_name = error.get()->name;
                   answer.error_text = error.message();
               } else {
                   answer.reply = result;
               }
               return answer;
           })
        .value_or(name_request{0, DBUS_ERROR_DISCONNECTED, "the connection to the bus is closed"});
}

void bus_client::release_name(const std::string& name)
{
    require_valid(dbus_validate_bus_name(name.c_str(), nullptr), "bus name " + name);
    // The outcome is dropped: a name this client did not own, or a closed connection, passes in
    // silence.
    run_on_pump<bool>([name](DBusConnection* connection) {
        scoped_error error;
        return dbus_bus_release_name(connection, name.c_str(), error.get()) == DBUS_RELEASE_NAME_REPLY_RELEASED;
    });
}

std::future<reply> bus_client::call_async(const std::string& destination, const std::string& path,
                                          std::optional<std::string> interface, const std::string& member,
                                          std::vector<value> args, int timeout_ms)
{
    // All checks run on the calling thread, so a bad argument throws here and never on the pump.
    require_valid(dbus_validate_bus_name(destination.c_str(), nullptr), "destination " + destination);
    require_valid(dbus_validate_path(path.c_str(), nullptr), "path " + path);
    require_valid(!interface || dbus_validate_interface(interface->c_str(), nullptr),
                  "interface " + interface.value_or(""));
    require_valid(dbus_validate_member(member.c_str(), nullptr), "member " + member);
    message_ptr message(dbus_message_new_method_call(destination.c_str(), path.c_str(),
                                                     interface ? interface->c_str() : nullptr, member.c_str()));
    if (!message)
        throw std::bad_alloc();
    append_args(message.get(), args);

    auto waiter = std::make_shared<pending_reply>();
    // Taken before the job is posted, since the pump may complete the promise at once.
    auto result = waiter->promise.get_future();
    // If the pump has stopped, the job is dropped unrun and the last holder
    // of the waiter answers the future with an error.
    post([message = std::shared_ptr<DBusMessage>(message.release(), message_unref{}), waiter,
          timeout_ms](DBusConnection* connection) {
        // The message is captured as a shared_ptr because post() takes a std::function, which
        // needs a callable that can be copied.
        DBusPendingCall* raw = nullptr;
        // On a closed connection libdbus can report success and still leave the pending call null,
        // so both are tested.
        if (!dbus_connection_send_with_reply(connection, message.get(), &raw, timeout_ms) || !raw) {
            waiter->complete(local_error(DBUS_ERROR_DISCONNECTED, "Not connected"));
            return;
        }
        waiter->sent = std::chrono::steady_clock::now();
        pending_call_ptr pending(raw);
        auto* notify_data = new std::shared_ptr<pending_reply>(waiter);
        // The reply cannot slip in before the notification is set, because only this thread
        // dispatches. On success libdbus owns notify_data and frees it through
        // free_pending_reply(), and on failure it is still ours to delete.
        if (!dbus_pending_call_set_notify(pending.get(), on_pending_complete, notify_data, free_pending_reply)) {
            delete notify_data;
            waiter->complete(local_error(DBUS_ERROR_NO_MEMORY, "Out of memory"));
        }
    });
    return result;
}

reply bus_client::call(const std::string& destination, const std::string& path, std::optional<std::string> interface,
                       const std::string& member, std::vector<value> args, int timeout_ms)
{
    // Blocks until the pump completes the future, so a method handler, which runs on the pump,
    // must not call this: it would wait for itself.
    return call_async(destination, path, std::move(interface), member, std::move(args), timeout_ms).get();
}

void bus_client::send_signal(std::optional<std::string> destination, const std::string& path,
                             const std::string& interface, const std::string& member, std::vector<value> args)
{
    require_valid(!destination || dbus_validate_bus_name(destination->c_str(), nullptr),
                  "destination " + destination.value_or(""));
    require_valid(dbus_validate_path(path.c_str(), nullptr), "path " + path);
    require_valid(dbus_validate_interface(interface.c_str(), nullptr), "interface " + interface);
    require_valid(dbus_validate_member(member.c_str(), nullptr), "member " + member);
    message_ptr message(dbus_message_new_signal(path.c_str(), interface.c_str(), member.c_str()));
    // Without a destination the signal is a broadcast, which the bus passes to those who asked for
    // it.
    if (!message || (destination && !dbus_message_set_destination(message.get(), destination->c_str()))) {
        throw std::bad_alloc();
    }
    append_args(message.get(), args);
    run_on_pump<bool>(
        [message = std::shared_ptr<DBusMessage>(message.release(), message_unref{})](DBusConnection* connection) {
            const bool sent = dbus_connection_send(connection, message.get(), nullptr);
            // Sending only queues the message, and the flush blocks until the queue is written
            // out.
            dbus_connection_flush(connection);
            return sent;
        });
}

void bus_client::disconnect()
{
    // Of two callers at once, the second waits for the first to finish joining, then finds nothing
    // left to join and returns. This also makes repeated calls harmless.
    std::lock_guard serial(disconnect_mutex_);
    if (!pump_.joinable())
        return;
    {
        std::lock_guard lock(jobs_mutex_);
        stopping_ = true;
    }
    jobs_changed_.notify_all();
    // A thread cannot join itself, so this must not be reached from a job or a method handler.
    pump_.join();
}

void bus_client::set_method_handler(method_handler handler)
{
    // Replaced on the pump, where filter() reads it, so handler_ needs no lock.
    run_on_pump<bool>([this, handler = std::move(handler)](DBusConnection*) mutable {
        handler_ = std::move(handler);
        return true;
    });
}

bool bus_client::post(std::function<void(DBusConnection*)> job)
{
    {
        std::lock_guard lock(jobs_mutex_);
        // A refused job is destroyed unrun, together with all it captured.
        if (stopping_)
            return false;
        jobs_.push_back(std::move(job));
    }
    jobs_changed_.notify_all();
    return true;
}

void bus_client::pump()
{
    DBusConnection* connection = connection_.get();
    for (;;) {
        std::deque<std::function<void(DBusConnection*)>> batch;
        bool stop = false;
        {
            std::lock_guard lock(jobs_mutex_);
            // The jobs are taken out and run without the lock, so a job may call post() itself.
            // What it adds is run in the next round.
            batch.swap(jobs_);
            // post() refuses jobs once stopping_ is set, so this batch is the last.
            stop = stopping_;
        }
        for (auto& job : batch)
            job(connection);
        // Tested only after the batch has run, so jobs accepted before the stop are still carried
        // out.
        if (stop)
            break;
        fire_due_timeouts();
        if (!dbus_connection_read_write_dispatch(connection, pump_interval_ms)) {
            // Disconnected: there is no socket to wait on, so wait for jobs
            // (which still run, and fail as libdbus decides) or the stop.
            std::unique_lock lock(jobs_mutex_);
            jobs_changed_.wait_for(lock, std::chrono::milliseconds(pump_interval_ms),
                                   [this] { return stopping_ || !jobs_.empty(); });
        }
    }
    // Closed before its owner goes: dispatching after the close completes
    // every pending call with an error.
    dbus_connection_close(connection);
    // Completions run during this loop and calls already received may still reach the filter, so
    // the handler is cleared only afterwards.
    while (dbus_connection_dispatch(connection) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    dbus_connection_remove_filter(connection, filter, this);
    handler_ = nullptr;
    // Released while disconnect() is still waiting in join(), so the object is alive if libdbus
    // calls remove_timeout() on the way out.
    connection_.reset();
}

void bus_client::fire_due_timeouts()
{
    const auto now = clock::now();
    // Collected first, because a handler can add or erase entries of timeouts_ through the
    // callbacks, which must not happen in the middle of the loop over it.
    std::vector<DBusTimeout*> due;
    for (const auto& [timeout, deadline] : timeouts_) {
        if (deadline <= now)
            due.push_back(timeout);
    }
    for (DBusTimeout* timeout : due) {
        // An earlier handler may have removed this one.
        auto found = timeouts_.find(timeout);
        if (found == timeouts_.end())
            continue;
        // Set again before the handler runs, since the handler may erase the entry and leave found
        // dangling. The next deadline counts from now: a timer of 100 ms due at 1000 and seen at
        // 1004 is due again at 1104.
        found->second = now + std::chrono::milliseconds(dbus_timeout_get_interval(timeout));
        dbus_timeout_handle(timeout);
    }
}

// No exception may cross libdbus: a call whose handler throws is left to
// libdbus, which answers it with an error, or offered again later when the
// handler ran out of memory.
DBusHandlerResult bus_client::filter(DBusConnection* connection, DBusMessage* message, void* data) noexcept
{
    auto* self = static_cast<bus_client*>(data);
    // Replies and signals are left to libdbus, which matches replies to their pending calls
    // itself.
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL || !self->handler_)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    try {
        return self->handler_(connection, message) ? DBUS_HANDLER_RESULT_HANDLED : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    } catch (const std::bad_alloc&) {
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    } catch (...) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
}

dbus_bool_t bus_client::add_timeout(DBusTimeout* timeout, void* data)
{
    // A timer may be added while disabled, and toggle_timeout() gives a deadline only to an
    // enabled one.
    toggle_timeout(timeout, data);
    return TRUE;
}

void bus_client::remove_timeout(DBusTimeout* timeout, void* data)
{
    static_cast<bus_client*>(data)->timeouts_.erase(timeout);
}

void bus_client::toggle_timeout(DBusTimeout* timeout, void* data)
{
    auto& timeouts = static_cast<bus_client*>(data)->timeouts_;
    if (dbus_timeout_get_enabled(timeout)) {
        // Enabling a timer again starts its full interval afresh, whatever was left of the old
        // one.
        timeouts[timeout] = clock::now() + std::chrono::milliseconds(dbus_timeout_get_interval(timeout));
    } else {
        timeouts.erase(timeout);
    }
}

} // namespace fake_vorra
