// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// vorra-sim: a simulated Bluetooth daemon. It owns "org.vorra" on a bus,
// serves the manager and adapter calls of the agent, and plays a scenario of
// agent calls against the agents that register or ask to pair.
#include "fake_vorra/names.h"
#include "player.h"
#include "scenario.h"

#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using vorra_sim::scenario_error;

// A mistake on the command line, reported as the scenario's are.
class usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Used when neither -a nor a non-empty $DBUS_SYSTEM_BUS_ADDRESS names a bus. The help text spells
// out the same socket path by hand, so the two must change together.
constexpr char default_system_bus[] = "unix:path=/var/run/dbus/system_bus_socket";
// One day, the upper bound for the seconds options. It also keeps the conversion to milliseconds
// for --call-timeout within an int: 86400 * 1000 is 86400000.
constexpr int longest_timeout_s = 86400;

// Adjacent literals that the compiler joins into one text. A raw literal ends at the first closing
// parenthesis followed by a double quote, so no line of the help may contain that pair. The
// literal that resumes after the socket path begins with the parenthesis that closes "(default:
// ...".
constexpr char help_text[] = R"(Usage: vorra-sim [OPTION]... [-f FILE]... [-e STEPS]...
A simulated Bluetooth daemon. It joins a bus, owns the name org.vorra, serves
DefaultAdapter, FindAdapter, RegisterAgent, UnregisterAgent and
CreatePairedDevice for its adapters, and plays a scenario of agent calls
against the agents that register or ask to pair. It prints one line for every
call in either direction: what was asked, what came back (the value with its
type, or the error name) and, for agent calls, how long the answer took.

Options:
  -a, --address=ADDRESS       join the bus at ADDRESS (default: the system bus,
                              $DBUS_SYSTEM_BUS_ADDRESS or )"
                             "/var/run/dbus/system_bus_socket"
                             R"()
  -f, --file=FILE             add the scenario steps in FILE (- is standard input)
  -e, --steps=STEPS           add the scenario steps in STEPS
  -t, --timeout=SECONDS       give up an await after SECONDS (default 0: never)
  -c, --call-timeout=SECONDS  how long an agent call may wait for its answer
                              (default 25)
      --hide-answers          show the values of the agent's answers, and of
                              those expected, as their type and length alone:
                              no PIN code or passkey in a log
      --refuse-registrations=SECONDS
                              answer RegisterAgent with the error
                              org.vorra.Error.NotReady for the first SECONDS
                              after owning org.vorra (default 0)
  -h, --help                  show this text and exit

Scenario format: steps, one per line or separated by ";". Words are separated
by blanks; a word in double quotes may hold blanks, ";" and "#" (write \" and
\\ for a quote and a backslash inside it), and "" is the empty text. A "#"
outside quotes begins a comment. Files and -e texts are read in the order
given.

  adapter NAME PATH        serve the adapter NAME at object PATH; the first is
                           the default adapter (without any: hci0 at
                           /org/vorra/hci0)
  await registration       wait for an agent's RegisterAgent; it becomes the
                           agent that the calls after it go to
  await pairing            wait for an agent's CreatePairedDevice; the daemon
                           holds that call until the reply step
  await unregistration     wait for the agent's UnregisterAgent
  await exit               wait until the agent has left the bus
  reply ok                 answer the agent's pairing request with success
  reply error NAME [TEXT]  ... or with the error NAME (and TEXT)
  CALL [-> ANSWER]         call the agent; with an answer, check it

Calls, named and typed as the agent interface org.vorra.Agent has them:
  RequestPinCode DEVICE              RequestPasskey DEVICE
  RequestConfirmation DEVICE PASSKEY Authorize DEVICE TEXT
  HeadsetConnRequest                 Cancel                Release
DEVICE is an object path, PASSKEY a whole number from 0 to 4294967295.

Answers: any (no check), ok (a reply without values), string TEXT,
uint32 NUMBER, boolean true|false, error NAME (the error's text is not
compared).

A call or reply before any await waits for an agent that registers or asks
to pair, whichever comes first. Without steps the daemon serves until SIGINT
or SIGTERM and exits 0. With steps it exits 0 once every step has run and
every answer was the expected one, and 1 otherwise: an answer not as
expected, an await that timed out, a bad scenario (with a message naming the
file and line or the -e text), or a stop by SIGINT or SIGTERM.

Example:
  vorra-sim -t 30 -e 'await registration; RequestPinCode /org/vorra/hci0/dev_1 -> string "0000"; Release -> ok'
)";

// The long options without a short one.
enum : int { hide_answers_option = 256, refuse_registrations_option };

// The last field is what getopt_long returns. A long option with a short twin returns that letter,
// so one case serves both spellings; the others return values from 256 up, which no option letter
// can equal. An option with a short form must also appear in the letter string given to
// getopt_long. The row of nulls ends the table.
const struct option sim_options[] = {
    {"address", required_argument, nullptr, 'a'},
    {"file", required_argument, nullptr, 'f'},
    {"steps", required_argument, nullptr, 'e'},
    {"timeout", required_argument, nullptr, 't'},
    {"call-timeout", required_argument, nullptr, 'c'},
    {"hide-answers", no_argument, nullptr, hide_answers_option},
    {"refuse-registrations", required_argument, nullptr, refuse_registrations_option},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Filled by parse_command_line alone; run() reads it once parsing has succeeded. What no option
// sets in play keeps the defaults of play_options.
struct settings {
    std::string address;
    vorra_sim::scenario scenario;
    vorra_sim::play_options play;
};

// Accepts text only if strtol consumes all of it and the number lies between least and
// longest_timeout_s, both included. With least 1, "25" gives 25, while "0", "25s" and "86401"
// throw usage_error.
int seconds_of(const char* option, const char* text, int least)
{
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number look bad.
    errno = 0;
    const long seconds = std::strtol(text, &end, 10);
    // Empty text needs its own test: strtol stops at once, end points at the terminator, and the
    // result would pass as 0.
    if (*text == '\0' || *end != '\0' || errno != 0 || seconds < least || seconds > longest_timeout_s) {
        throw usage_error(std::string(option) + " takes a whole number of seconds from " + std::to_string(least) +
                          " to " + std::to_string(longest_timeout_s) + ", not \"" + text + "\"");
    }
    return static_cast<int>(seconds);
}

std::string read_file(const std::string& name)
{
    // Standard input is read to its end before any parsing, so a scenario that comes through a
    // pipe takes effect only once its writer closes it.
    if (name == "-") {
        std::ostringstream text;
        text << std::cin.rdbuf();
        return text.str();
    }
    std::ifstream in(name);
    std::ostringstream text;
    if (in)
        text << in.rdbuf();
    // Tells whether the file could be opened. Reading through rdbuf() leaves the state of the
    // ifstream alone, so an empty file is no error and gives an empty text.
    if (!in)
        throw scenario_error("cannot read " + name + ": " + std::strerror(errno));
    return text.str();
}

// Returns the exit status when the process must end now.
std::optional<int> parse_command_line(int argc, char** argv, settings& s)
{
    const char* from_environment = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // A variable that is set but empty counts as unset. This comes before the option loop so that
    // -a overrides it.
    s.address = from_environment && *from_environment ? from_environment : default_system_bus;
    int steps_given = 0;
    int option;
    // The leading "+" stops parsing at the first word that is no option, instead of moving such
    // words to the end.
    while ((option = getopt_long(argc, argv, "+a:f:e:t:c:h", sim_options, nullptr)) != -1) {
        switch (option) {
        case 'a':
            s.address = optarg;
            break;
        case 'f':
            vorra_sim::parse_scenario(read_file(optarg), optarg, true, s.scenario);
            break;
        case 'e':
            // Numbers the -e texts from 1, so that a message about the second one can name it as
            // "-e 2".
            vorra_sim::parse_scenario(optarg, "-e " + std::to_string(++steps_given), false, s.scenario);
            break;
        case 't':
            s.play.await_timeout = std::chrono::seconds(seconds_of("--timeout", optarg, 0));
            break;
        case 'c':
            // The minimum is 1 here, whereas the other two options accept 0.
            s.play.call_timeout_ms = 1000 * seconds_of("--call-timeout", optarg, 1);
            break;
        case hide_answers_option:
            s.play.hide_answers = true;
            break;
        case refuse_registrations_option:
            s.play.refuse_registrations = std::chrono::seconds(seconds_of("--refuse-registrations", optarg, 0));
            break;
        // Ends parsing at once: options after it are not looked at, but a mistake in one before it
        // has already been reported.
        case 'h':
            std::fputs(help_text, stdout);
            return 0;
        default:
            // getopt_long has already printed what was wrong with the option, so only the hint is
            // added.
            std::fputs("Try 'vorra-sim --help'.\n", stderr);
            return 1;
        }
    }
    // With "-t 5 steps.txt -c 3" the loop stops at steps.txt, which the message then names; -c is
    // never read.
    if (optind < argc) {
        throw usage_error(std::string("unexpected argument \"") + argv[optind] +
                          "\" (steps go after -e, scenario files after -f)");
    }
    // Runs after the loop, so that it sees the steps of all -f and -e texts together.
    vorra_sim::check_order(s.scenario);
    // From here on the list has at least one adapter, which serve_adapters relies on when it takes
    // the front one as the default.
    if (s.scenario.adapters.empty())
        s.scenario.adapters.push_back({"hci0", fake_vorra::default_adapter_path});
    return std::nullopt;
}

void serve_adapters(fake_vorra::fake_daemon& daemon, const std::vector<vorra_sim::adapter>& adapters)
{
    using fake_vorra::response;
    using fake_vorra::value;
    daemon.set_response("DefaultAdapter", response::ok(value::object_path(adapters.front().path)));
    // The fake serves hci0 unless told otherwise.
    daemon.set_adapter("hci0", response::error(fake_vorra::no_such_adapter_error, "No such adapter"));
    // Follows the hci0 error above, so that an adapter named hci0 in the list gets its path set
    // last.
    for (const auto& a : adapters)
        daemon.set_adapter(a.name, response::ok(value::object_path(a.path)));
}

void print_ready_line(const fake_vorra::fake_daemon& daemon, const std::vector<vorra_sim::adapter>& adapters)
{
    std::string line =
        std::string("serving ") + fake_vorra::daemon_name + " as " + daemon.unique_name() + " with adapter";
    if (adapters.size() > 1)
        line += "s";
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        line += (i == 0 ? " " : ", ") + vorra_sim::quote_text(adapters[i].name) + " at " + adapters[i].path;
        if (i == 0)
            line += " (the default)";
    }
    std::printf("%s\n", line.c_str());
}

// Does nothing but set a flag, because a handler can interrupt the program anywhere, even inside
// printf or malloc.
void on_stop_signal(int)
{
    vorra_sim::stop_requested = 1;
}

// Both the signal mask and the handler setup go through this list, so a signal added here is
// blocked during startup and handled afterwards.
constexpr int stop_signal_numbers[] = {SIGINT, SIGTERM};

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : stop_signal_numbers)
        sigaddset(&set, signal_number);
    return set;
}

// A signal ignored at the start stays ignored, as a background job expects.
void install_stop_handler()
{
    // Zeroed sa_flags leave out SA_RESTART, so a blocking system call that a stop signal
    // interrupts can return with EINTR instead of resuming.
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : stop_signal_numbers) {
        struct sigaction inherited = {};
        // A null new action only queries the current one.
        sigaction(signal_number, nullptr, &inherited);
        if (inherited.sa_handler != SIG_IGN)
            sigaction(signal_number, &action, nullptr);
    }
}

int run(int argc, char** argv)
{
    settings s;
    // Comes before the bus is joined, so --help and command-line mistakes need no bus at all.
    if (const std::optional<int> status = parse_command_line(argc, argv, s))
        return *status;

    // The library's thread inherits the blocked signals, so they reach this one.
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    fake_vorra::fake_daemon daemon(s.address, false);
    // Installed while the signals are still blocked: one that arrives during the connection stays
    // pending and reaches the handler at the unblocking, instead of killing the process by
    // default.
    install_stop_handler();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);

    // Set before the name is requested, so that a client that sees the name appear finds the
    // adapters already there.
    serve_adapters(daemon, s.scenario.adapters);
    // Without queueing, a name that is already taken is refused at once, and the simulator does
    // not become its owner later on.
    const fake_vorra::name_request ownership =
        daemon.request_name_answer(fake_vorra::daemon_name, DBUS_NAME_FLAG_DO_NOT_QUEUE);
    if (!ownership.owned()) {
        // A bus policy that denies the name is the bus's error, not a rival.
        const std::string reason = ownership.error_name.empty() ? std::string("another daemon has it")
                                                                : ownership.error_name + ": " + ownership.error_text;
        std::fprintf(stderr, "vorra-sim: cannot own %s on %s: %s\n", fake_vorra::daemon_name, s.address.c_str(),
                     reason.c_str());
        return 1;
    }
    // Printed only once the name is owned, so a script may wait for this line before it starts an
    // agent.
    print_ready_line(daemon, s.scenario.adapters);

    vorra_sim::player player(daemon, s.play);
    // Here a stop signal is the normal end and gives 0, whereas a scenario with steps gets its
    // status from play().
    if (s.scenario.steps.empty()) {
        player.serve_until_stopped();
        return 0;
    }
    return player.play(s.scenario.steps) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Lines must reach a pipe as they happen, in order with standard error.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // An exception leaves run() first, which destroys the player and the daemon before the message
    // is printed.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorra-sim: %s\n", e.what());
        return 1;
    }
}
