// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The README's first command, run as the suite runs it: on the programs just
// built, without installing or building.
#include "harness/agent_fixture.h"
#include "testbed/scratch_directory.h"

#include <filesystem>

namespace {

using namespace agent_test;

// Drops the lines that begin with prefix and ends each line it keeps with a line end, even a last
// one that had none. With prefix "a", "ab\ncd" becomes "cd\n". An empty text stays empty.
std::string lines_without(const std::string& prefix, const std::string& text)
{
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
        // The last line may lack a line end, and find then gives npos. Without the cut to the
        // text's size, end + 1 would wrap round to 0 and the loop would start again for ever.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (text.compare(at, prefix.size(), prefix) != 0)
            kept += text.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return kept;
}

TEST(demo, shows_a_whole_session_and_passes_and_leaves_nothing_behind)
{
    // Declared before the child process, so it is destroyed after it. The script gets it as
    // TMPDIR, which is what gives the emptiness check at the end its meaning.
    const testbed::scratch_directory scratch("demo_test");
    // The bus address names a socket path that is not meant to exist, so the session has to run on
    // the private bus that the demo starts itself.
    testbed::child_process demo(
        harness::program_command("/bin/bash", {DEMO_SCRIPT, "--no-build", "--build-dir", DEMO_BUILD_DIR},
                                 "unix:path=/nonexistent/demo-test/bus", {{"TMPDIR", scratch.path()}}));
    const exit_result result = wait_exit(demo, std::chrono::seconds(60), "the demo did not end");
    EXPECT_TRUE(result.exited && result.status == 0) << demo.out() << demo.err();

    const std::vector<value> on_device{value::object_path(device_path)};
    const auto agent_out = [](const std::string& line) { return "  agent stdout | " + line; };
    const std::string out = demo.out();
    // Each stream of each side goes through a pipe of its own, so only each
    // stream's lines, with the demo's own, keep their order.
    const std::vector<std::string> agent_side = {
        "== a private system bus: dbus-daemon with tools/testbed/system-bus.conf",
        "== registration mode: agent 123456",
        agent_out(progress_line("RequestPinCode", on_device)),
        agent_out(progress_line("RequestPasskey", on_device)),
        agent_out(progress_line("RequestConfirmation", {value::object_path(device_path), value::uint32(123456)})),
        agent_out(progress_line("Authorize", on_device)),
        agent_out(progress_line("HeadsetConnRequest")),
        agent_out(progress_line("Cancel")),
        "   the agent exited with status 0 (expected: 0)",
        "== pairing mode: agent 123456 00:11:22:33:44:55",
        agent_out(progress_line("RequestPinCode", on_device)),
        "   the agent exited with status 0 (expected: 0)",
        "   vorra-sim exited with status 0 (expected: 0)",
        "== demo passed: every answer as expected, both runs of the agent ended as expected",
    };
    // Fragments rather than whole lines: they stop before, or begin after, parts that differ
    // between runs, such as the end of the agent's object path.
    const std::vector<std::string> daemon_side = {
        "  vorra-sim    | serving org.vorra as ",
        " called RegisterAgent(object_path /org/vorra/agent_",
        " called CreatePairedDevice(string \"00:11:22:33:44:55\", object_path /org/vorra/agent_",
        "  vorra-sim    | replying to the pairing request of :",
        "  vorra-sim    | scenario passed: 8 of 8 answers as expected",
    };
    // The daemon's lines go first. From what is left, the next two checks each remove one of the
    // agent's streams and keep the other together with the demo's own lines.
    const std::string agent_lines = lines_without("  vorra-sim    | ", out);
    expect_in_order(lines_without("  agent stderr | ", agent_lines), agent_side);
    expect_in_order(lines_without("  agent stdout | ", agent_lines),
                    {"== registration mode: agent 123456", "  agent stderr | Agent has been released",
                     "   the agent exited with status 0 (expected: 0)",
                     "== pairing mode: agent 123456 00:11:22:33:44:55"});
    // This shorter prefix removes both agent streams at once. The demo's own "   the agent exited"
    // lines stay, because they begin with three blanks and not two.
    expect_in_order(lines_without("  agent ", out), daemon_side);
    EXPECT_EQ(out.find("NOT as expected"), std::string::npos);
    EXPECT_EQ(demo.err(), "");

    // Its scratch directory is gone, so it cleaned up.
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

} // namespace
