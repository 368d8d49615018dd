// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// Standard error as the journal's stream: when $JOURNAL_STREAM names it, each
// line the agent writes there starts with the warning priority "<4>", and
// standard output stays as it is; anywhere else the bytes do not change.
#include "harness/agent_fixture.h"
#include "harness/case_name.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using namespace agent_test;
using fake_vorra::response;

// A pipe that stands for the journal's stream: the agent writes its standard
// error into it, the test reads what arrived once the agent has ended.
class stream_pipe {
public:
    stream_pipe() { testbed::make_pipe(read_end_, write_end_); }

    int agent_end() const { return write_end_.get(); }

    // What $JOURNAL_STREAM holds to name it: its device and inode.
    std::string journal_stream() const
    {
        struct stat status = {};
        if (::fstat(write_end_.get(), &status) != 0)
            throw std::runtime_error("cannot stat the pipe");
        return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    }

    // Once the agent has started: the agent's copy is then the only writer.
    void close_test_end() { write_end_.reset(); }

    std::string read_all()
    {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(read_end_.get(), buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

private:
    testbed::unique_fd read_end_, write_end_;
};

class journal_priority : public agent_fixture {
protected:
    stream_pipe journal;

    journal_priority() { ::unsetenv("JOURNAL_STREAM"); }

    void start_writing_to_journal(std::vector<std::string> args, const std::string& journal_stream,
                                  const std::string& bus_address)
    {
        testbed::command what =
            harness::agent_command(std::move(args), bus_address, {{"JOURNAL_STREAM", journal_stream}});
        what.err_fd = journal.agent_end();
        start(std::move(what));
        journal.close_test_end();
    }
};

// A diagnostic without a line end runs on into the next text on standard
// error, so the two share one line and one mark.
TEST_F(journal_priority, every_line_on_standard_error_is_a_warning)
{
    start_writing_to_journal({"0000"}, journal.journal_stream(), bus.address());
    wait_announced();
    call_agent("RequestPinCode", {value::string("not a path")});
    call_agent("RequestPinCode", {value::object_path(device_path)});
    call_agent("Release");
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(journal.read_all(), "<4>Invalid arguments for RequestPinCode methodAgent has been released\n");
    EXPECT_EQ(agent->out(), progress_line("RequestPinCode", {value::object_path(device_path)}));
}

TEST_F(journal_priority, a_failed_start_is_a_warning_too)
{
    daemon->set_response("RegisterAgent", response::error("org.vorra.Error.AlreadyExists", "Agent already registered"));
    start_writing_to_journal({"0000"}, journal.journal_stream(), bus.address());
    EXPECT_EQ(exit_status(), 1);
    EXPECT_EQ(journal.read_all(), "<4>Can't register agent\n<4>Agent already registered\n");
}

TEST_F(journal_priority, the_last_words_without_a_bus)
{
    start_writing_to_journal({"0000"}, journal.journal_stream(), dead_bus);
    EXPECT_EQ(exit_status(), 1);
    EXPECT_EQ(journal.read_all(), std::string("<4>") + no_bus);
}

struct elsewhere_case {
    const char* name;
    // What JOURNAL_STREAM holds; STREAM stands for the pipe's device and inode.
    std::string journal_stream;
};

class not_the_journal : public journal_priority, public ::testing::WithParamInterface<elsewhere_case> {};

TEST_P(not_the_journal, leaves_the_bytes_as_they_are)
{
    std::string journal_stream = GetParam().journal_stream;
    if (const auto at = journal_stream.find("STREAM"); at != std::string::npos)
        journal_stream.replace(at, 6, journal.journal_stream());
    daemon->set_response("RegisterAgent", response::error("org.vorra.Error.AlreadyExists", "Agent already registered"));
    start_writing_to_journal({"0000"}, journal_stream, bus.address());
    EXPECT_EQ(exit_status(), 1);
    EXPECT_EQ(journal.read_all(), "Can't register agent\nAgent already registered\n");
}

INSTANTIATE_TEST_SUITE_P(cases, not_the_journal,
                         ::testing::Values(elsewhere_case{"empty", ""}, elsewhere_case{"not_numbers", "journal"},
                                           elsewhere_case{"another_inode", "1:2"},
                                           elsewhere_case{"trailing_text", "STREAM:3"},
                                           elsewhere_case{"no_inode", "1:"}),
                         harness::case_name{});

} // namespace
