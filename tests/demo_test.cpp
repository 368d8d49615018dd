// The README's first command, run as the suite runs it: on the programs just
// built, without installing or building.
#include "agent_fixture.h"

#include <filesystem>

namespace {

using namespace agent_test;

TEST(demo, shows_a_whole_session_and_passes_and_leaves_nothing_behind)
{
    std::string scratch = std::filesystem::temp_directory_path() / "demo_test.XXXXXX";
    ASSERT_TRUE(::mkdtemp(scratch.data()));
    auto demo = harness::agent_process::run_program("/bin/bash", {DEMO_SCRIPT, "--no-build", "--build-dir", DEMO_BUILD_DIR},
                                                    "unix:path=/nonexistent/demo-test/bus", {{"TMPDIR", scratch}});
    const auto result = demo.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(result) << demo.out();
    EXPECT_TRUE(result->exited && result->status == 0) << demo.out() << demo.err();

    const std::string device = "/org/vorra/hci0/dev_00_11_22_33_44_55";
    std::string out = "\n" + demo.out();
    // Key lines, in this order.
    const std::vector<std::string> lines = {
        "== a private system bus: dbus-daemon with tests/system-bus.conf",
        "  vorra-sim    | serving org.vorra as ",
        "== registration mode: agent 123456",
        " called RegisterAgent(object_path /org/vorra/agent_",
        "  agent stdout | Pincode request for device " + device,
        "  agent stdout | Passkey request for device " + device,
        "  agent stdout | Confirmation request of 123456 for device " + device,
        "  agent stdout | Authorizing request for " + device,
        "  agent stdout | Authorizing request for headset",
        "  agent stdout | Request canceled",
        "  agent stderr | Agent has been released",
        "   the agent exited with status 0 (expected: 0)",
        "== pairing mode: agent 123456 00:11:22:33:44:55",
        " called CreatePairedDevice(string \"00:11:22:33:44:55\", object_path /org/vorra/agent_",
        "  agent stdout | Pincode request for device " + device,
        "  vorra-sim    | replying to the pairing request of :",
        "  vorra-sim    | scenario passed: 8 of 8 answers as expected",
        "   the agent exited with status 0 (expected: 0)",
        "   vorra-sim exited with status 0 (expected: 0)",
        "== demo passed: every answer as expected, both runs of the agent ended as expected",
    };
    std::size_t at = 0;
    for (const std::string& line : lines) {
        const std::size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing, in this order: " << line << "\nin:" << out;
        at = found + line.size();
    }
    EXPECT_EQ(out.find("NOT as expected"), std::string::npos);
    EXPECT_EQ(demo.err(), "");

    // Its scratch directory is gone, so it cleaned up.
    EXPECT_TRUE(std::filesystem::is_empty(scratch));
    std::filesystem::remove_all(scratch);
}

} // namespace
