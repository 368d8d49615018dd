// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The presence filter called directly, for what the bus itself would never
// send, a malformed NameOwnerChanged from org.freedesktop.DBus, and for an
// order of messages that the bus makes too seldom to be seen from outside.
#include "agent_settings.h"
#include "daemon_client.h"
#include "dbus_handles.h"
#include "fake_vorra/fake_daemon.h"
#include "fake_vorra/names.h"
#include "fake_vorra/private_connection.h"
#include "testbed/private_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// Collects what is written to standard error while it lives.
class stderr_capture {
public:
    // Works at the descriptor level: descriptor 2 is pointed at an unnamed temporary file, so
    // stdio output and direct writes to the descriptor both land there.
    stderr_capture() : file_(std::tmpfile())
    {
        if (!file_)
            throw std::runtime_error("cannot make a file for standard error");
        // Text still buffered from before the capture must reach the old target, or it would show
        // up in the file.
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~stderr_capture()
    {
        restore();
        std::fclose(file_);
    }
    // Ends the capture before reading, so anything written later goes to the real standard error.
    // The tests therefore call it after their last filter call.
    std::string text()
    {
        restore();
        // The writes went through a duplicate descriptor that shares this file's offset, which now
        // stands at the end.
        if (std::fseek(file_, 0, SEEK_SET) != 0)
            throw std::runtime_error("cannot read back standard error");
        std::string captured;
        // An int keeps EOF apart from a byte of value 0xFF.
        for (int c; (c = std::fgetc(file_)) != EOF;)
            captured += static_cast<char>(c);
        return captured;
    }

private:
    // Runs from both text() and the destructor; saved_ at -1 marks the work as done, so the second
    // call does nothing.
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_ = -1;
};

// Carries no arguments, which by itself makes it malformed as a NameOwnerChanged. The sender is
// set by hand because no bus handles the message and stamps it.
message_ptr name_owner_changed(const char* sender)
{
    message_ptr signal{dbus_message_new_signal(DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameOwnerChanged")};
    dbus_message_set_sender(signal.get(), sender);
    return signal;
}

message_ptr name_owner_changed(const char* sender, const char* name, const char* old_owner, const char* new_owner)
{
    message_ptr signal = name_owner_changed(sender);
    // libdbus takes the address of each string pointer, and DBUS_TYPE_INVALID ends the list. An
    // empty old or new owner means that the name had, or now has, no owner.
    dbus_message_append_args(signal.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                             &new_owner, DBUS_TYPE_INVALID);
    return signal;
}

DBusHandlerResult filter(const message_ptr& message)
{
    return agent_filter(nullptr, message.get(), nullptr);
}

class presence_filter : public ::testing::Test {
protected:
    // The flag is a global that outlives each test, so a run ended in one test would otherwise
    // show in the next.
    void SetUp() override { __io_terminated = 0; }
};

TEST_F(presence_filter, malformed_signal_from_the_bus_is_reported_without_line_end)
{
    message_ptr signal = name_owner_changed(DBUS_SERVICE_DBUS);
    const char* name = fake_vorra::daemon_name;
    // A number stands where the old owner's string belongs, and the new owner is absent.
    const dbus_uint32_t number = 7;
    dbus_message_append_args(signal.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_UINT32, &number, DBUS_TYPE_INVALID);
    stderr_capture err;
    EXPECT_EQ(filter(signal), DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
    EXPECT_EQ(filter(signal), DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
    EXPECT_EQ(err.text(), "Invalid arguments for NameOwnerChanged signalInvalid arguments for NameOwnerChanged signal");
    EXPECT_EQ(__io_terminated, 0);
}

TEST_F(presence_filter, lookalike_from_another_sender_is_passed_on_unread)
{
    stderr_capture err;
    // From the bus, this first signal would end the run and the second, without arguments, would
    // be reported as malformed. Silence for both shows that the sender decides before the
    // arguments matter.
    EXPECT_EQ(filter(name_owner_changed(":1.42", fake_vorra::daemon_name, ":1.7", "")),
              DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
    EXPECT_EQ(filter(name_owner_changed(":1.42")), DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(__io_terminated, 0);
}

TEST_F(presence_filter, daemon_losing_its_name_ends_the_run)
{
    stderr_capture err;
    EXPECT_EQ(filter(name_owner_changed(DBUS_SERVICE_DBUS, fake_vorra::daemon_name, ":1.7", "")),
              DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
    EXPECT_EQ(err.text(), "Agent has been terminated\n");
    EXPECT_EQ(__io_terminated, 1);
}

TEST_F(presence_filter, other_names_are_ignored)
{
    stderr_capture err;
    // The owners are the same as in a real loss of the daemon, from ":1.7" to none, so the name
    // alone keeps the run going.
    for (const char* name : {"org.vorraX", fake_vorra::agent_interface, "org.vorr", ""})
        EXPECT_EQ(filter(name_owner_changed(DBUS_SERVICE_DBUS, name, ":1.7", "")), DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(__io_terminated, 0);
}

TEST_F(presence_filter, new_owner_becomes_the_only_daemon)
{
    stderr_capture err;
    EXPECT_EQ(filter(name_owner_changed(DBUS_SERVICE_DBUS, fake_vorra::daemon_name, "", ":1.9")),
              DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
    EXPECT_TRUE(is_daemon_sender(":1.9"));
    // A direct handover from one owner to another is no loss: the new owner is not empty, so the
    // run goes on.
    EXPECT_EQ(filter(name_owner_changed(DBUS_SERVICE_DBUS, fake_vorra::daemon_name, ":1.9", ":1.10")),
              DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
    EXPECT_FALSE(is_daemon_sender(":1.9"));
    EXPECT_TRUE(is_daemon_sender(":1.10"));
    // A shorter name leaves nothing of the longer one behind.
    EXPECT_EQ(filter(name_owner_changed(DBUS_SERVICE_DBUS, fake_vorra::daemon_name, ":1.10", ":1.9")),
              DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
    EXPECT_TRUE(is_daemon_sender(":1.9"));
    EXPECT_FALSE(is_daemon_sender(":1.10"));
    // ":1.9" is the owner here and a prefix of ":1.90", so the whole name has to match.
    EXPECT_FALSE(is_daemon_sender(":1.90"));
    EXPECT_FALSE(is_daemon_sender(nullptr));
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(__io_terminated, 0);
}

TEST_F(presence_filter, other_messages_pass_untouched)
{
    // One message has the bus as sender but is a method call; the other is a signal on the right
    // interface with another member. Neither has arguments, so taking either for NameOwnerChanged
    // would leave a report in the captured text.
    message_ptr call{
        dbus_message_new_method_call(":1.1", "/org/vorra/agent_1", fake_vorra::agent_interface, "Release")};
    dbus_message_set_sender(call.get(), DBUS_SERVICE_DBUS);
    message_ptr other_signal{dbus_message_new_signal(DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameAcquired")};
    dbus_message_set_sender(other_signal.get(), DBUS_SERVICE_DBUS);
    stderr_capture err;
    EXPECT_EQ(filter(call), DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
    EXPECT_EQ(filter(other_signal), DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
    EXPECT_EQ(err.text(), "");
}

// The bus's answer to who owns the daemon's name reaches the filter in its
// place among the bus's signals: a change that came before it is in the
// answer already, and only those after it count.
TEST_F(presence_filter, counts_the_changes_after_the_bus_has_named_the_owner)
{
    testbed::private_bus bus;
    // The daemon is on the bus before the agent asks, so the answer can name an owner.
    fake_vorra::fake_daemon daemon(bus.address());
    scoped_error error;
    fake_vorra::private_connection_ptr agent{dbus_connection_open_private(bus.address().c_str(), error.get())};
    // A privately opened connection has no unique name and cannot use the bus until it is
    // registered.
    ASSERT_TRUE(agent && dbus_bus_register(agent.get(), error.get())) << error.message();
    follow_daemon_owner(agent.get());
    // Sends the question out, while its answer stays unread until the loop below. That holds open
    // the interval in which the next signal is filtered.
    dbus_connection_flush(agent.get());

    stderr_capture err;
    // A daemon that came and went before the bus answered.
    EXPECT_EQ(filter(name_owner_changed(DBUS_SERVICE_DBUS, fake_vorra::daemon_name, ":1.7", "")),
              DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
    // The same signal sets this to 1 in daemon_losing_its_name_ends_the_run; here the owner is
    // still being asked for, so it does not count.
    EXPECT_EQ(__io_terminated, 0);
    EXPECT_FALSE(is_daemon_sender(daemon.unique_name().c_str()));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!is_daemon_sender(daemon.unique_name().c_str()) && std::chrono::steady_clock::now() < deadline) {
        // Only reads and queues, waiting at most 100 ms a pass, so the deadline is checked
        // regularly. Nothing is dispatched: the inner loop hands each queued message to the filter
        // itself, in order of arrival.
        dbus_connection_read_write(agent.get(), 100);
        while (message_ptr message{dbus_connection_pop_message(agent.get())})
            EXPECT_EQ(filter(message), DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
    }
    ASSERT_TRUE(is_daemon_sender(daemon.unique_name().c_str())) << "the bus never named the owner";
    EXPECT_EQ(__io_terminated, 0);

    // With the owner known, losing the name counts.
    EXPECT_EQ(filter(name_owner_changed(DBUS_SERVICE_DBUS, fake_vorra::daemon_name, daemon.unique_name().c_str(), "")),
              DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
    EXPECT_EQ(__io_terminated, 1);
    // A single line, so the early signal wrote nothing.
    EXPECT_EQ(err.text(), "Agent has been terminated\n");
}

} // namespace
