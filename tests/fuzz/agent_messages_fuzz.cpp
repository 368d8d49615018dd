// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The agent's connection filter and object fed messages demarshalled from
// the input. They travel over a real peer-to-peer connection, so libdbus
// dispatches them to agent_filter and agent_message as on the bus and the
// replies are really built and sent. Every call that expects a reply must
// get exactly one, from the agent or from its library, and no other.
#include "agent_object.h"
#include "agent_settings.h"
#include "daemon_client.h"
#include "dbus_handles.h"
#include "fake_vorra/names.h"
#include "fake_vorra/private_connection.h"
#include "fuzz_input.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <string.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t max_messages = 16;
// All of an input is written before the agent reads, so it must fit in the
// socket's buffer.
constexpr std::size_t max_input_size = 64 * 1024;
constexpr auto reply_deadline = std::chrono::seconds(10);

// Taken before LLVMFuzzerInitialize points stderr elsewhere.
std::FILE* const real_stderr = stderr;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(real_stderr, "agent messages: %s\n", what);
    std::abort();
}

struct server_unref {
    void operator()(DBusServer* server) const noexcept
    {
        dbus_server_disconnect(server);
        dbus_server_unref(server);
    }
};
using server_ptr = std::unique_ptr<DBusServer, server_unref>;

// Two ends of one private socket: the agent's, with its filter and object as
// the program installs them, and the daemon's, from which the test speaks.
class peer_link {
public:
    peer_link()
    {
        scoped_error error;
        server_.reset(dbus_server_listen("unix:tmpdir=/tmp", error.get()));
        if (!server_)
            fail("cannot listen on a private socket");
        dbus_server_set_new_connection_function(server_.get(), take_connection, this, nullptr);
        if (!dbus_server_set_watch_functions(server_.get(), add_watch, remove_watch, nullptr, this, nullptr))
            fail("cannot watch the server");

        char* address = dbus_server_get_address(server_.get());
        agent_.reset(dbus_connection_open_private(address, error.get()));
        dbus_free(address);
        if (!agent_)
            fail("cannot connect to the private socket");
        accept_daemon_end();
        authenticate();

        if (!dbus_connection_register_object_path(agent_.get(), fuzz_input::agent_path, &agent_table, nullptr) ||
            !dbus_connection_add_filter(agent_.get(), agent_filter, nullptr, nullptr))
            fail("cannot install the agent object and filter");
    }

    DBusConnection* agent() const noexcept { return agent_.get(); }
    DBusConnection* daemon() const noexcept { return daemon_.get(); }

private:
    static void take_connection(DBusServer*, DBusConnection* connection, void* data)
    {
        static_cast<peer_link*>(data)->daemon_.reset(dbus_connection_ref(connection));
    }
    static dbus_bool_t add_watch(DBusWatch* watch, void* data)
    {
        static_cast<peer_link*>(data)->listen_watch_ = watch;
        return TRUE;
    }
    static void remove_watch(DBusWatch* watch, void* data)
    {
        auto* link = static_cast<peer_link*>(data);
        if (link->listen_watch_ == watch)
            link->listen_watch_ = nullptr;
    }

    void accept_daemon_end()
    {
        for (int attempt = 0; !daemon_ && attempt < 100; ++attempt) {
            if (!listen_watch_)
                fail("the server has no socket to watch");
            pollfd ready{dbus_watch_get_unix_fd(listen_watch_), POLLIN, 0};
            if (poll(&ready, 1, 100) > 0)
                dbus_watch_handle(listen_watch_, DBUS_WATCH_READABLE);
        }
        if (!daemon_)
            fail("the server never accepted the connection");
    }

    void authenticate()
    {
        for (int turn = 0; turn < 1000; ++turn) {
            if (dbus_connection_get_is_authenticated(agent_.get()) &&
                dbus_connection_get_is_authenticated(daemon_.get()))
                return;
            dbus_connection_read_write(agent_.get(), 1);
            dbus_connection_read_write(daemon_.get(), 1);
        }
        fail("the two ends never authenticated");
    }

    server_ptr server_;
    DBusWatch* listen_watch_ = nullptr;
    fake_vorra::private_connection_ptr agent_;
    fake_vorra::private_connection_ptr daemon_;
};

peer_link& link()
{
    static peer_link instance;
    return instance;
}

void apply_settings(std::uint8_t settings)
{
    do_reject = (settings & fuzz_input::reject_bit) ? 1 : 0;
    exit_on_release = (settings & fuzz_input::pairing_bit) ? 0 : 1;
    const char* passkey = fuzz_input::passkey_texts[(settings >> fuzz_input::passkey_shift) & 0x03];
    passkey_value.reset(passkey ? strdup(passkey) : nullptr);
    passkey_delay = 0;
    __io_canceled = 0;
    __io_terminated = 0;
    __io_failed = 0;
}

// The bus telling the agent who owns the daemon's name, as at start-up; an
// earlier input may have changed it.
void learn_daemon_name(DBusConnection* agent)
{
    message_ptr signal{dbus_message_new_signal(DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameOwnerChanged")};
    const char* name = fake_vorra::daemon_name;
    const char* old_owner = "";
    const char* new_owner = fuzz_input::daemon_name;
    if (!signal || !dbus_message_set_sender(signal.get(), DBUS_SERVICE_DBUS) ||
        !dbus_message_append_args(signal.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                                  &new_owner, DBUS_TYPE_INVALID))
        fail("cannot build NameOwnerChanged");
    agent_filter(agent, signal.get(), nullptr);
    if (!is_daemon_sender(fuzz_input::daemon_name))
        fail("the agent did not take the daemon's name");
}

// The frames of an input, each demarshalled; stops at the first that is
// not a whole valid message.
std::vector<message_ptr> messages_from(const std::uint8_t* data, std::size_t size)
{
    std::vector<message_ptr> messages;
    std::size_t at = 0;
    while (at < size && messages.size() < max_messages) {
        const std::uint8_t sender_byte = data[at++];
        const char* frame = reinterpret_cast<const char*>(data + at);
        const int left = static_cast<int>(size - at);
        const int needed = dbus_message_demarshal_bytes_needed(frame, left);
        if (needed <= 0 || needed > left)
            break;
        scoped_error error;
        message_ptr message{dbus_message_demarshal(frame, needed, error.get())};
        if (!message)
            break;
        if (fuzz_input::sent_as_daemon(sender_byte) && !dbus_message_set_sender(message.get(), fuzz_input::daemon_name))
            fail("cannot set the sender");
        messages.push_back(std::move(message));
        at += static_cast<std::size_t>(needed);
    }
    return messages;
}

// Serial of each call sent, and whether its caller waits for the reply.
using expected_replies = std::map<dbus_uint32_t, bool>;

void send_from_daemon(DBusConnection* daemon, DBusMessage* message, dbus_uint32_t serial, expected_replies& expected)
{
    // Fresh serials, so that every reply names one call.
    dbus_message_set_serial(message, serial);
    if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL)
        expected[serial] = !dbus_message_get_no_reply(message);
    if (!dbus_connection_send(daemon, message, nullptr))
        fail("cannot send");
}

// A call that libdbus answers by itself: once its reply is back, every reply
// to the calls before it is back too, since the agent serves them in order.
message_ptr sentinel_call()
{
    message_ptr ping{dbus_message_new_method_call(nullptr, "/", DBUS_INTERFACE_PEER, "Ping")};
    if (!ping)
        fail("cannot build the sentinel");
    return ping;
}

// Lets the agent dispatch and answer until the sentinel's reply is back;
// counts the replies to each call.
std::map<dbus_uint32_t, int> collect_replies(peer_link& peers, dbus_uint32_t sentinel)
{
    std::map<dbus_uint32_t, int> replies;
    const auto deadline = std::chrono::steady_clock::now() + reply_deadline;
    while (replies.find(sentinel) == replies.end()) {
        if (std::chrono::steady_clock::now() > deadline)
            fail("the sentinel call was never answered: a message was lost");
        dbus_connection_read_write_dispatch(peers.agent(), 0);
        dbus_connection_read_write(peers.daemon(), 0);
        while (message_ptr message{dbus_connection_pop_message(peers.daemon())}) {
            const int type = dbus_message_get_type(message.get());
            if (type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR)
                fail("the agent sent something other than a reply");
            ++replies[dbus_message_get_reply_serial(message.get())];
        }
    }
    return replies;
}

void check_replies(const expected_replies& expected, const std::map<dbus_uint32_t, int>& replies)
{
    for (const auto& [serial, count] : replies) {
        const auto call = expected.find(serial);
        if (call == expected.end())
            fail("a reply to no call");
        if (count > 1)
            fail("a call answered more than once");
    }
    for (const auto& [serial, waits] : expected) {
        if (waits && replies.find(serial) == replies.end())
            fail("a call that waits for its reply got none");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The agent's lines are of no interest here; libFuzzer and the sanitizers
    // report through their own handles on the real standard error.
    std::FILE* discard = std::fopen("/dev/null", "w");
    if (!discard)
        fail("cannot open /dev/null");
    stdout = discard;
    stderr = discard;
    link();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > max_input_size)
        return 0;
    peer_link& peers = link();
    apply_settings(data[0]);
    learn_daemon_name(peers.agent());

    static dbus_uint32_t next_serial = 1;
    expected_replies expected;
    for (const message_ptr& message : messages_from(data + 1, size - 1))
        send_from_daemon(peers.daemon(), message.get(), next_serial++, expected);
    const dbus_uint32_t sentinel = next_serial++;
    send_from_daemon(peers.daemon(), sentinel_call().get(), sentinel, expected);
    dbus_connection_flush(peers.daemon());

    check_replies(expected, collect_replies(peers, sentinel));
    return 0;
}
