// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The agent and the simulated daemon on a bus that runs Debian's own stock
// system bus configuration, which denies by default: with the daemon's
// policy installed, a whole session works for the agent as root, as an
// unprivileged user that the operator allowed, and as the user that the
// agent package's own policy names, which passes the agent's five calls to
// the daemon and no other; a user not allowed, and a bus without the
// policy, give the exact failures that the user sees.
#include "harness/agent_fixture.h"
#include "harness/case_name.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace agent_test;

constexpr char stock_config[] = "/usr/share/dbus-1/system.conf";
constexpr char unprivileged_user[] = "nobody";
constexpr char unprivileged_uid[] = "65534";
constexpr char unprivileged_gid[] = "65534";

// What agent(1) and the README tell an operator to write, for the user
// nobody, into /etc/dbus-1/system.d.
constexpr char operator_policy[] =
    "<busconfig>\n"
    "  <policy user=\"nobody\">\n"
    "    <allow send_destination=\"org.vorra\" send_type=\"method_call\" send_path=\"/\"\n"
    "           send_interface=\"org.vorra.Manager\" send_member=\"DefaultAdapter\"/>\n"
    "    <allow send_destination=\"org.vorra\" send_type=\"method_call\" send_path=\"/\"\n"
    "           send_interface=\"org.vorra.Manager\" send_member=\"FindAdapter\"/>\n"
    "    <allow send_destination=\"org.vorra\" send_type=\"method_call\"\n"
    "           send_interface=\"org.vorra.Adapter\" send_member=\"RegisterAgent\"/>\n"
    "    <allow send_destination=\"org.vorra\" send_type=\"method_call\"\n"
    "           send_interface=\"org.vorra.Adapter\" send_member=\"UnregisterAgent\"/>\n"
    "    <allow send_destination=\"org.vorra\" send_type=\"method_call\"\n"
    "           send_interface=\"org.vorra.Adapter\" send_member=\"CreatePairedDevice\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

constexpr char device[] = "/org/vorra/hci0/dev_1";
constexpr char session[] = "await registration\n"
                           "RequestPinCode /org/vorra/hci0/dev_1 -> string \"1234\"\n"
                           "RequestPasskey /org/vorra/hci0/dev_1 -> uint32 1234\n"
                           "Release -> ok; await exit";
// Long enough for a session under an emulator; what a refused agent makes
// the simulated daemon wait.
constexpr int session_timeout_s = 20;
constexpr int refused_timeout_s = 2;

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    if (!(out << text).flush())
        throw std::runtime_error("cannot write " + path);
}

// Every user may enter the directory and read what is in it.
void open_to_all(const std::string& directory)
{
    if (::chmod(directory.c_str(), 0755) != 0)
        throw std::runtime_error("cannot open " + directory);
}

// The stock configuration, copied below `root` at its own place, with every
// absolute include path moved below `root` too: the bus reads the policies
// that the test puts there and none that the host has installed. The rules
// themselves stay as Debian ships them.
std::string stock_config_below(const std::string& root)
{
    const std::string stock = read_file(stock_config);
    for (const char* rule :
         {"<deny own=\"*\"/>", "<deny send_type=\"method_call\"/>", "<includedir>system.d</includedir>"})
        if (stock.find(rule) == std::string::npos)
            throw std::runtime_error(std::string(stock_config) + " has changed: it lacks " + rule);
    const std::regex absolute_include("(<include(dir)?( [^>]*)?>)\\s*(/[^<]*)(</include(dir)?>)");
    const std::string moved = std::regex_replace(stock, absolute_include, "$1" + root + "$4$5");
    const std::regex any_include("<include(dir)?( [^>]*)?>\\s*([^<]*)</include(dir)?>");
    for (auto it = std::sregex_iterator(moved.begin(), moved.end(), any_include); it != std::sregex_iterator(); ++it) {
        const std::string target = (*it)[3];
        const bool selinux = it->str().find("selinux_root_relative") != std::string::npos;
        if (!selinux && target.front() == '/' && target.rfind(root, 0) != 0)
            throw std::runtime_error("the copy still includes " + target);
    }
    const std::string copy = root + stock_config;
    write_file(copy, moved);
    return copy;
}

// Expected output: the text itself, but for what changes from run to run:
// {NAME} a unique bus name, {COMM} a process's command line as the bus shows
// it, {MS} a time in milliseconds, and the values of `exact`.
bool matches(const std::string& output, std::string pattern, const std::map<std::string, std::string>& exact)
{
    pattern = std::regex_replace(pattern, std::regex(R"([.^$|()\[\]*+?\\])"), "\\$&");
    pattern = std::regex_replace(pattern, std::regex(R"(\{NAME\})"), ":1\\.[0-9]+");
    pattern = std::regex_replace(pattern, std::regex(R"(\{COMM\})"), "[^\"]*");
    pattern = std::regex_replace(pattern, std::regex(R"(\{MS\})"), "[0-9]+(\\.[0-9]+)?");
    for (const auto& [placeholder, value] : exact)
        pattern = std::regex_replace(pattern, std::regex("\\{" + placeholder + "\\}"),
                                     std::regex_replace(value, std::regex(R"([.^$|()\[\]*+?\\{}])"), "\\$&"));
    return std::regex_match(output, std::regex(pattern));
}

// The agent package's policy, as the package installs it, but for nobody
// instead of the units' user, who exists only where the package is.
std::string agent_policy_for_nobody()
{
    const std::string packaged = read_file(AGENT_BUS_POLICY);
    const std::string user = std::string("user=\"") + AGENT_SERVICE_USER + "\"";
    const std::size_t at = packaged.find(user);
    if (at == std::string::npos || packaged.find(user, at + 1) != std::string::npos)
        throw std::runtime_error(std::string(AGENT_BUS_POLICY) + " does not name " + user + " once");
    return std::string(packaged).replace(at, user.size(), "user=\"nobody\"");
}

// Who else lets the unprivileged user call the daemon: nobody, the
// operator's file of agent(1), or the agent package's policy, whose user
// stands for that of the units.
enum class user_policy { none, operator_file, agent_package };

class bus_policy : public ::testing::Test {
protected:
    testbed::scratch_directory config_root{"agent_policy"};
    // Every user may run the agent from here, wherever the build is.
    testbed::scratch_directory program_dir{"agent_program"};
    std::unique_ptr<testbed::private_bus> bus;

    bus_policy() { open_to_all(program_dir.path()); }

    void SetUp() override
    {
        ASSERT_EQ(::geteuid(), 0U) << "this test runs the bus, the simulated daemon and the agent as root, and the "
                                      "agent also as "
                                   << unprivileged_user << ": run it as root, as CI does (scripts/test)";
    }

    // daemon_policy: the simulated daemon's policy file, as its package
    // installs it.
    void start_stock_bus(bool daemon_policy, user_policy unprivileged_policy)
    {
        const std::string config = stock_config_below(config_root.path());
        if (daemon_policy)
            write_file(config_root.path() + "/usr/share/dbus-1/system.d/org.vorra.conf", read_file(VORRA_SIM_POLICY));
        if (unprivileged_policy == user_policy::operator_file)
            write_file(config_root.path() + "/etc/dbus-1/system.d/org.vorra-agent.conf", operator_policy);
        if (unprivileged_policy == user_policy::agent_package)
            write_file(config_root.path() + "/usr/share/dbus-1/system.d/agent.conf", agent_policy_for_nobody());
        bus = std::make_unique<testbed::private_bus>(config);
        // The socket itself is open to all; its directory must be too.
        open_to_all(bus->directory());
    }

    // The simulated daemon playing `steps`, or serving until stopped
    // without any.
    testbed::child_process start_sim(int timeout_s, const char* steps = session)
    {
        std::vector<std::string> args = {"--address", bus->address(), "--timeout", std::to_string(timeout_s)};
        if (*steps != '\0')
            args.insert(args.end(), {"-e", steps});
        return testbed::child_process(harness::program_command(VORRA_SIM_BINARY, std::move(args), bus->address()));
    }

    // The agent, under AGENT_TEST_PREFIX if set, as root or as nobody.
    testbed::child_process start_agent(bool as_root)
    {
        const std::string program = program_dir.path() + "/agent";
        std::filesystem::copy_file(harness::agent_binary(), program);
        testbed::command what = harness::agent_command({"1234"}, bus->address());
        std::replace(what.argv.begin(), what.argv.end(), harness::agent_binary(), program);
        if (!as_root)
            what.argv.insert(what.argv.begin(), unprivileged_prefix.begin(), unprivileged_prefix.end());
        return testbed::child_process(std::move(what));
    }

    // dbus-send of one method call to the daemon as nobody, with its reply
    // printed.
    testbed::child_process send_as_unprivileged(const std::string& path, const std::string& method,
                                                std::vector<std::string> args = {})
    {
        std::vector<std::string> argv(unprivileged_prefix.begin() + 1, unprivileged_prefix.end());
        argv.insert(argv.end(), {"dbus-send", "--system", "--print-reply", "--reply-timeout=1000",
                                 std::string("--dest=") + fake_vorra::daemon_name, path, method});
        argv.insert(argv.end(), args.begin(), args.end());
        return testbed::child_process(harness::program_command(unprivileged_prefix.front(), argv, bus->address()));
    }

private:
    const std::vector<std::string> unprivileged_prefix = {"setpriv", std::string("--reuid=") + unprivileged_uid,
                                                          std::string("--regid=") + unprivileged_gid, "--clear-groups",
                                                          "--"};
};

// The end of a whole session, which takes its scenario's time.
exit_result wait_session_end(testbed::child_process& process)
{
    return agent_test::wait_exit(process, std::chrono::seconds(session_timeout_s + 10));
}

// The agent's refused lookups: the second attempt follows the first, and
// the simulated daemon gives up, seeing no agent.
std::string first_refused_attempt(testbed::child_process& agent, testbed::child_process& sim)
{
    const std::string waiting = "Waiting for adapter...\n";
    EXPECT_TRUE(agent.wait_for_err(waiting + "Can't get default adapter\n", wait_limit)) << agent.err();
    const std::string err = agent.err();
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(agent.out(), "");
    const exit_result sim_result = wait_session_end(sim);
    EXPECT_TRUE(sim_result.exited && sim_result.status == 1);
    return err.substr(0, err.find(waiting) + waiting.size());
}

struct session_case {
    const char* name;
    user_policy unprivileged_policy;
    bool agent_as_root;
};

class allowed_agent : public bus_policy, public ::testing::WithParamInterface<session_case> {};

TEST_P(allowed_agent, plays_a_whole_session_with_the_daemon)
{
    const session_case& c = GetParam();
    start_stock_bus(true, c.unprivileged_policy);
    auto sim = start_sim(session_timeout_s);
    ASSERT_TRUE(sim.wait_for_out("serving org.vorra as ", wait_limit)) << sim.err();
    auto agent = start_agent(c.agent_as_root);
    const exit_result sim_result = wait_session_end(sim);
    const exit_result agent_result = wait_session_end(agent);
    EXPECT_TRUE(sim_result.exited && sim_result.status == 0) << sim.out() << sim.err();
    EXPECT_TRUE(agent_result.exited && agent_result.status == 0) << agent.err();
    EXPECT_TRUE(matches(sim.out(),
                        "serving org.vorra as {NAME} with adapter \"hci0\" at /org/vorra/hci0 (the default)\n"
                        "{NAME} called DefaultAdapter() -> object_path /org/vorra/hci0\n"
                        "{NAME} called RegisterAgent(object_path /org/vorra/agent_{PID}, string \"DisplayYesNo\")"
                        " on /org/vorra/hci0 -> ok\n"
                        "asked RequestPinCode(object_path /org/vorra/hci0/dev_1) -> string \"1234\" in {MS} ms,"
                        " as expected\n"
                        "asked RequestPasskey(object_path /org/vorra/hci0/dev_1) -> uint32 1234 in {MS} ms,"
                        " as expected\n"
                        "asked Release() -> ok in {MS} ms, as expected\n"
                        "{NAME} left the bus\n"
                        "scenario passed: 3 of 3 answers as expected\n",
                        {{"PID", std::to_string(agent.pid())}}))
        << sim.out();
    EXPECT_EQ(sim.err(), "");
    EXPECT_EQ(agent.out(),
              std::string("Pincode request for device ") + device + "\nPasskey request for device " + device + "\n");
    EXPECT_EQ(agent.err(), "Agent has been released\n");
}

INSTANTIATE_TEST_SUITE_P(cases, allowed_agent,
                         ::testing::Values(session_case{"daemon_policy_agent_as_root", user_policy::none, true},
                                           session_case{"daemon_policy_agent_as_an_allowed_user",
                                                        user_policy::operator_file, false},
                                           session_case{"daemon_policy_agent_as_the_user_of_its_package",
                                                        user_policy::agent_package, false}),
                         harness::case_name{});

TEST_F(bus_policy, an_agent_as_a_user_not_allowed_sees_each_lookup_refused_by_the_bus)
{
    start_stock_bus(true, user_policy::none);
    auto sim = start_sim(refused_timeout_s);
    ASSERT_TRUE(sim.wait_for_out("serving org.vorra as ", wait_limit)) << sim.err();
    auto agent = start_agent(false);
    const std::string first_attempt = first_refused_attempt(agent, sim);
    EXPECT_TRUE(matches(first_attempt,
                        "Can't get default adapter\n"
                        "Rejected send message, 1 matched rules; type=\"method_call\", sender=\"{NAME}\""
                        " (uid=65534 pid={AGENT} comm=\"{COMM}\") interface=\"org.vorra.Manager\""
                        " member=\"DefaultAdapter\" error name=\"(unset)\" requested_reply=\"0\""
                        " destination=\"org.vorra\" (uid=0 pid={SIM} comm=\"{COMM}\")\n"
                        "Waiting for adapter...\n",
                        {{"AGENT", std::to_string(agent.pid())}, {"SIM", std::to_string(sim.pid())}}))
        << first_attempt;
    EXPECT_TRUE(matches(sim.out(),
                        "serving org.vorra as {NAME} with adapter \"hci0\" at /org/vorra/hci0 (the default)\n"
                        "scenario failed at -e 1\n",
                        {}))
        << sim.out();
    EXPECT_EQ(sim.err(), "vorra-sim: -e 1: no agent registered within " + std::to_string(refused_timeout_s) + " s\n");
}

TEST_F(bus_policy, without_the_daemon_policy_no_daemon_owns_the_name)
{
    start_stock_bus(false, user_policy::none);
    auto sim = start_sim(refused_timeout_s);
    auto agent = start_agent(true);
    EXPECT_EQ(first_refused_attempt(agent, sim),
              "Can't get default adapter\nThe name org.vorra was not provided by any .service files\n"
              "Waiting for adapter...\n");
    EXPECT_EQ(sim.out(), "");
    EXPECT_TRUE(matches(sim.err(),
                        "vorra-sim: cannot own org.vorra on {ADDRESS}: org.freedesktop.DBus.Error.AccessDenied:"
                        " Connection \"{NAME}\" is not allowed to own the service \"org.vorra\" due to security"
                        " policies in the configuration file\n",
                        {{"ADDRESS", bus->address()}}))
        << sim.err();
}

// Exactly the agent's calls: each of the five passes the bus (the daemon
// answers, or holds the pairing), and another member of the same
// interfaces, an allowed member on another path or another interface of the
// daemon is refused by the bus before the daemon sees it.
TEST_F(bus_policy, the_package_policy_passes_the_agents_five_calls_and_no_other)
{
    start_stock_bus(true, user_policy::agent_package);
    auto sim = start_sim(session_timeout_s, "");
    ASSERT_TRUE(sim.wait_for_out("serving org.vorra as ", wait_limit)) << sim.err();
    const std::string adapter = fake_vorra::default_adapter_path;
    struct call {
        std::string path, method;
        std::vector<std::string> args;
    };
    const std::vector<call> allowed = {
        {"/", "org.vorra.Manager.DefaultAdapter", {}},
        {"/", "org.vorra.Manager.FindAdapter", {"string:hci0"}},
        {adapter, "org.vorra.Adapter.RegisterAgent", {"objpath:/test/agent", "string:NoInputNoOutput"}},
        {adapter, "org.vorra.Adapter.UnregisterAgent", {"objpath:/test/agent"}},
        {adapter, "org.vorra.Adapter.CreatePairedDevice", {"string:00:11", "objpath:/test/agent", "string:x"}},
    };
    const std::vector<call> refused = {
        {adapter, "org.vorra.Adapter.RemoveDevice", {"objpath:/org/vorra/hci0/dev_1"}},
        {"/", "org.vorra.Manager.ListAdapters", {}},
        {adapter, "org.vorra.Manager.DefaultAdapter", {}},
        {"/", "org.freedesktop.DBus.Introspectable.Introspect", {}},
    };
    for (const call& c : allowed) {
        auto sent = send_as_unprivileged(c.path, c.method, c.args);
        wait_exit(sent);
        EXPECT_EQ(sent.err().find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
            << c.method << ": " << sent.err();
        const std::string member = c.method.substr(c.method.rfind('.') + 1);
        EXPECT_TRUE(sim.wait_for_out(" called " + member + "(", wait_limit)) << member << " in:\n" << sim.out();
    }
    for (const call& c : refused) {
        auto sent = send_as_unprivileged(c.path, c.method, c.args);
        const exit_result result = wait_exit(sent);
        EXPECT_TRUE(result.exited && result.status == 1) << c.method;
        EXPECT_EQ(sent.err().rfind("Error org.freedesktop.DBus.Error.AccessDenied: ", 0), 0U)
            << c.method << ": " << sent.err();
    }
    sim.send_signal(SIGTERM);
    EXPECT_EQ(wait_exit(sim).status, 0) << sim.err();
    for (const char* member : {"RemoveDevice", "ListAdapters", "Introspect"})
        EXPECT_EQ(sim.out().find(std::string(" called ") + member), std::string::npos) << sim.out();
    EXPECT_EQ(sim.out().find("DefaultAdapter() on "), std::string::npos) << sim.out();
}

} // namespace
