// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// Measures the agent against the floor, the least libdbus program that does
// the same job, on a private bus, and prints one table. In every round both
// programs run side by side and take turns (agent, floor, floor, agent, ...);
// every figure is the median over the rounds.
#include "load_generator.h"
#include "process.h"
#include "report.h"
#include "testbed/child_process.h"
#include "testbed/private_bus.h"
#include "testbed/scratch_directory.h"

#include <getopt.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bench::clock;

// Parses the options, starts a private bus with a load generator on it, and has that generator
// drive two child processes through the same phases, whose figures end in one printed table. main
// hands the options to run, which builds the bus, the generator and a bench_run; measure_round
// then takes each round through start-ups, warm-up, sequential calls, calls in flight and idling.
// A responder holds one running process and the number of calls charged to it, which must match
// its output when it is stopped. Failures travel as exceptions up to main.
constexpr char passkey[] = "123456";
constexpr auto start_limit = 10s;

// The call counts are linked: each program gets warm_up_calls, then three times sequential_calls,
// and the in-flight phase takes what is left of total_calls. The defaults use 100 + 3000 and leave
// 6900. The usage text repeats the defaults by hand, so both have to change together.
struct options {
    std::string agent = BENCH_AGENT_BINARY;
    std::string floor = BENCH_FLOOR_BINARY;
    std::string bus_config = testbed::private_bus::project_config();
    int rounds = 5;
    std::size_t sequential_calls = 1000;
    std::size_t total_calls = 10000;
    std::size_t warm_up_calls = 100;
    std::size_t window = 64;
    int startups = 5;
    double idle_seconds = 10;
    std::optional<int> cpu;
    bool smoke = false;
};

constexpr char usage_text[] =
    "usage: agent_bench [options]\n"
    "  --rounds N        rounds, each with a fresh agent and floor (default 5)\n"
    "  --calls N         sequential calls of each request per round (default 1000)\n"
    "  --total N         calls per program and round; peak memory is read after them (default 10000)\n"
    "  --warm-up N       calls before the first memory reading (default 100)\n"
    "  --in-flight N     calls kept in flight for throughput (default 64)\n"
    "  --startups N      start-ups timed per program and round (default 5)\n"
    "  --idle SECONDS    idle time measured per round (default 10)\n"
    "  --cpu N           pin the benchmark, the bus and both programs to CPU N\n"
    "  --agent PATH      the agent binary (default: the built one, stripped)\n"
    "  --floor PATH      the floor binary (default: the built one, stripped)\n"
    "  --bus-config PATH the dbus-daemon configuration\n"
    "  --smoke           one tiny round, to see that it all runs\n";

std::size_t count_argument(const char* text, const char* option)
{
    // strtoull accepts a minus sign and wraps the value round, so "-5" would become a huge count;
    // hence the test of the first character. The end pointer catches trailing text: "10k" stops at
    // the k and is refused.
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (!*text || *end || value == 0 || text[0] == '-')
        throw std::invalid_argument(std::string(option) + " needs a positive whole number");
    return static_cast<std::size_t>(value);
}

// Overwrites the sizes at once, so a size given after --smoke wins and one given before it is
// lost. The values pass the check in parse_options: 10 + 3 * 10 = 40 is below 100, which leaves 60
// calls for the in-flight phase.
void use_smoke_sizes(options& o)
{
    o.smoke = true;
    o.rounds = 1;
    o.sequential_calls = 10;
    o.total_calls = 100;
    o.warm_up_calls = 10;
    o.startups = 1;
    o.idle_seconds = 0.2;
}

std::optional<options> parse_options(int argc, char** argv)
{
    // The last field of each row is what getopt_long returns and the switch below tests. The short
    // option string is empty, so these letters are not options themselves. The row of nulls ends
    // the table.
    static const struct option long_options[] = {
        {"rounds", required_argument, nullptr, 'r'},
        {"calls", required_argument, nullptr, 'n'},
        {"total", required_argument, nullptr, 't'},
        {"warm-up", required_argument, nullptr, 'w'},
        {"in-flight", required_argument, nullptr, 'f'},
        {"startups", required_argument, nullptr, 's'},
        {"idle", required_argument, nullptr, 'i'},
        {"cpu", required_argument, nullptr, 'c'},
        {"agent", required_argument, nullptr, 'A'},
        {"floor", required_argument, nullptr, 'F'},
        {"bus-config", required_argument, nullptr, 'B'},
        {"smoke", no_argument, nullptr, 'S'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    options o;
    int option;
    while ((option = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
        switch (option) {
        case 'r':
            o.rounds = static_cast<int>(count_argument(optarg, "--rounds"));
            break;
        case 'n':
            o.sequential_calls = count_argument(optarg, "--calls");
            break;
        case 't':
            o.total_calls = count_argument(optarg, "--total");
            break;
        case 'w':
            o.warm_up_calls = count_argument(optarg, "--warm-up");
            break;
        case 'f':
            o.window = count_argument(optarg, "--in-flight");
            break;
        case 's':
            o.startups = static_cast<int>(count_argument(optarg, "--startups"));
            break;
        case 'i':
            o.idle_seconds = std::strtod(optarg, nullptr);
            break;
        case 'c':
            o.cpu = static_cast<int>(std::strtol(optarg, nullptr, 10));
            break;
        case 'A':
            o.agent = optarg;
            break;
        case 'F':
            o.floor = optarg;
            break;
        case 'B':
            o.bus_config = optarg;
            break;
        case 'S':
            use_smoke_sizes(o);
            break;
        case 'h':
            std::fputs(usage_text, stdout);
            return std::nullopt;
        default:
            throw std::invalid_argument("unknown option; see --help");
        }
    }
    // At least one call has to remain for measure_in_flight, which divides by that number and by
    // the time the calls took. Equality is refused too: 100 + 3 * 1000 against a total of 3100
    // would leave none.
    if (o.warm_up_calls + 3 * o.sequential_calls >= o.total_calls)
        throw std::invalid_argument("--total must exceed --warm-up plus three times --calls");
    if (o.idle_seconds <= 0)
        throw std::invalid_argument("--idle needs a positive number of seconds");
    return o;
}

// Children inherit the CPU affinity through fork and exec, so run calls this before it starts the
// bus and the programs.
void pin_to_cpu(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (cpu < 0 || cpu >= CPU_SETSIZE || sched_setaffinity(0, sizeof set, &set) != 0)
        throw std::runtime_error("cannot pin to CPU " + std::to_string(cpu));
}

std::string cpu_model()
{
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos)
            return line.substr(line.find(':') + 2);
    }
    return "unknown CPU";
}

std::string machine_description()
{
    utsname system{};
    uname(&system);
    return cpu_model() + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores, " + system.sysname +
           " " + system.release + " " + system.machine;
}

std::string utc_date()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

// Throws when the file is missing, so run notices a wrong binary path before it starts anything.
// stop_and_check also uses it, to see whether the error file is empty.
double file_size(const std::string& path)
{
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot find " + path);
    return static_cast<double>(status.st_size);
}

double microseconds(clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// One run of a program under test, from exec until it is killed; it must
// have written one progress line per call and nothing on standard error.
class responder {
public:
    responder(const std::string& name, const std::string& binary, const std::string& scratch,
              bench::load_generator& daemon, const std::string& bus_address)
        : name_(name), out_path_(scratch + "/" + name + ".out"), err_path_(scratch + "/" + name + ".err"),
          out_(bench::open_output_file(out_path_)), err_(bench::open_output_file(err_path_))
    {
        // The clock starts before the child is created and stops at the time stamp the generator
        // took when the registration arrived. Start-up therefore covers launch, adapter lookup and
        // the registration request, but not the answer to it.
        const auto started = clock::now();
        process_ = std::make_unique<testbed::child_process>(
            testbed::command{{binary, passkey}, {{"DBUS_SYSTEM_BUS_ADDRESS", bus_address}}, out_.get(), err_.get()});
        who_ = daemon.wait_for_registration(clock::now() + start_limit);
        startup_ = who_.received - started;
    }

    const bench::registration& who() const noexcept { return who_; }
    pid_t pid() const noexcept { return process_->pid(); }
    double startup_ms() const { return std::chrono::duration<double, std::milli>(startup_).count(); }
    void count_calls(std::size_t calls) noexcept { calls_ += calls; }

    // The program is killed, not asked to end, so only lines it has already handed to the file are
    // counted; a line still in its own buffer would be missing. A responder stopped without any
    // calls must have written no line at all.
    void stop_and_check()
    {
        process_->kill();
        const std::size_t lines = count_lines(out_path_);
        if (lines != calls_)
            throw std::runtime_error(name_ + " wrote " + std::to_string(lines) + " progress lines for " +
                                     std::to_string(calls_) + " calls");
        if (file_size(err_path_) != 0)
            throw std::runtime_error(name_ + " wrote on standard error: see " + err_path_);
    }

private:
    static std::size_t count_lines(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return static_cast<std::size_t>(
            std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    }

    // The constructor opens the two descriptors from the two paths in its initialiser list, which
    // runs in the order of these declarations, so the paths must stay above them.
    std::string name_;
    std::string out_path_;
    std::string err_path_;
    testbed::unique_fd out_;
    testbed::unique_fd err_;
    std::unique_ptr<testbed::child_process> process_;
    bench::registration who_;
    clock::duration startup_{};
    std::size_t calls_ = 0;
};

struct program {
    std::string name;
    std::string binary;
    bench::program_figures figures;
};

// Both programs run side by side and take turns call by call, burst by
// burst and start-up by start-up, each pair in alternating order, so that
// whatever else the machine does falls on both alike.
struct bench_run {
    const options& o;
    bench::load_generator& daemon;
    const std::string& bus_address;
    const std::string& scratch;

    // 0, 1, then 1, 0, then 0, 1, ...
    static std::size_t turn(std::size_t pair, std::size_t which) noexcept { return pair % 2 ? 1 - which : which; }

    std::unique_ptr<responder> start(const program& p) const
    {
        return std::make_unique<responder>(p.name, p.binary, scratch, daemon, bus_address);
    }

    // Starts each program o.startups times, in turns, recording each
    // start-up; the last ones are left running.
    std::vector<std::unique_ptr<responder>> measure_startups(std::vector<program>& programs,
                                                             std::vector<bench::round_figures*>& figures) const
    {
        std::vector<std::unique_ptr<responder>> running(programs.size());
        for (std::size_t pair = 0; pair < static_cast<std::size_t>(o.startups); ++pair) {
            for (std::size_t which = 0; which < programs.size(); ++which) {
                // turn mirrors the index as 1 - which, so the list has to hold exactly two
                // programs.
                const std::size_t p = turn(pair, which);
                // The old process must be stopped and checked before its replacement starts,
                // because both write to the same two files, named after the program. With 5
                // start-ups the first four processes end here and the fifth serves the rest of the
                // round. In the first pair the slot is still empty.
                if (running[p])
                    running[p]->stop_and_check();
                running[p] = start(programs[p]);
                figures[p]->startup_ms.push_back(running[p]->startup_ms());
            }
        }
        return running;
    }

    // Three requests in turn; with figures, each round trip is recorded.
    void sequential_calls(std::vector<std::unique_ptr<responder>>& running, std::size_t count,
                          const std::vector<bench::round_figures*>* figures) const
    {
        // count applies to each program, not to both together. The request repeats every three
        // steps and the order every two, so each request meets both orders within six: request 0
        // goes to program 0 first at i = 0 and to program 1 first at i = 3.
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t which_request = i % std::size(bench::all_requests);
            for (std::size_t which = 0; which < running.size(); ++which) {
                const std::size_t p = turn(i, which);
                const clock::duration round_trip = daemon.call(running[p]->who(), bench::all_requests[which_request]);
                if (figures)
                    (*figures)[p]->latency_us[which_request].push_back(microseconds(round_trip));
            }
        }
        for (auto& r : running)
            r->count_calls(count);
    }

    void measure_sequential(std::vector<std::unique_ptr<responder>>& running,
                            const std::vector<bench::round_figures*>& figures) const
    {
        // CPU time is read per process, so what the other program uses in between does not count,
        // and one reading before and one after are enough. If a process used 60 ms over 3000
        // calls, its figure is 20 microseconds.
        const std::size_t count = 3 * o.sequential_calls;
        std::vector<std::chrono::nanoseconds> before;
        for (auto& r : running)
            before.push_back(bench::cpu_time(r->pid()));
        sequential_calls(running, count, &figures);
        for (std::size_t p = 0; p < running.size(); ++p)
            figures[p]->cpu_per_call_sequential_us =
                microseconds(bench::cpu_time(running[p]->pid()) - before[p]) / static_cast<double>(count);
    }

    // Bursts of about 4 windows, long enough that filling and draining the
    // window matter little, and an even number of them, so that each program
    // goes first as often as the other.
    void measure_in_flight(std::vector<std::unique_ptr<responder>>& running,
                           const std::vector<bench::round_figures*>& figures) const
    {
        // What the two earlier phases left over, so each process has served exactly total_calls
        // when its second peak is read.
        const std::size_t count = o.total_calls - o.warm_up_calls - 3 * o.sequential_calls;
        // With the defaults, 6900 / 256 gives 26, and (26 + 1) / 2 * 2 keeps it at 26, while 27
        // would become 28. A burst is 6900 / 26 rounded up, 266, so there are 25 full bursts and a
        // last one of 250. With --smoke, 60 / 256 gives 0, and the minimum of two makes two bursts
        // of 30.
        const std::size_t bursts = std::max<std::size_t>(2, (count / (4 * o.window) + 1) / 2 * 2);
        const std::size_t burst = (count + bursts - 1) / bursts;
        std::vector<clock::duration> time(running.size());
        std::vector<std::chrono::nanoseconds> cpu(running.size());
        std::size_t done = 0;
        for (std::size_t pair = 0; done < count; ++pair) {
            const std::size_t calls = std::min(burst, count - done);
            for (std::size_t which = 0; which < running.size(); ++which) {
                const std::size_t p = turn(pair, which);
                // The CPU time is read outside the timed stretch, so that the reading does not
                // lengthen the burst. Sampling around each burst also leaves out what the process
                // uses while the other one has its turn.
                const auto cpu_before = bench::cpu_time(running[p]->pid());
                const auto started = clock::now();
                daemon.call_in_flight(running[p]->who(), calls, o.window);
                time[p] += clock::now() - started;
                cpu[p] += bench::cpu_time(running[p]->pid()) - cpu_before;
            }
            done += calls;
        }
        for (std::size_t p = 0; p < running.size(); ++p) {
            running[p]->count_calls(count);
            figures[p]->cpu_per_call_in_flight_us = microseconds(cpu[p]) / static_cast<double>(count);
            figures[p]->calls_per_second = static_cast<double>(count) / std::chrono::duration<double>(time[p]).count();
        }
    }

    // Both programs idle at the same time: neither wakes the other.
    void measure_idle(std::vector<std::unique_ptr<responder>>& running,
                      const std::vector<bench::round_figures*>& figures) const
    {
        std::vector<std::chrono::nanoseconds> before;
        for (auto& r : running)
            before.push_back(bench::cpu_time(r->pid()));
        // A process that wakes regularly, as the floor does with its 500 ms dispatch timeout,
        // shows it here. 5000 microseconds of CPU time over 10 idle seconds give a figure of 500.
        std::this_thread::sleep_for(std::chrono::duration<double>(o.idle_seconds));
        for (std::size_t p = 0; p < running.size(); ++p)
            figures[p]->idle_us_per_second =
                microseconds(bench::cpu_time(running[p]->pid()) - before[p]) / o.idle_seconds;
    }

    // Which of a round's peaks read_peaks fills in.
    using peak_field = double bench::round_figures::*;

    // A peak covers the whole life of the process so far, so the second reading includes the
    // first, and the difference is the growth during the measured calls.
    static void read_peaks(std::vector<std::unique_ptr<responder>>& running,
                           const std::vector<bench::round_figures*>& figures, peak_field peak)
    {
        for (std::size_t p = 0; p < running.size(); ++p)
            figures[p]->*peak = static_cast<double>(bench::peak_resident_kib(running[p]->pid()));
    }

    // The order of the phases gives the readings their meaning: the first peak needs the warm-up
    // done and no measured call yet, the second needs all calls done. The processes left by
    // measure_startups serve every later phase of the round.
    void measure_round(std::vector<program>& programs) const
    {
        std::vector<bench::round_figures*> figures;
        // These point into each program's own list, which gets one entry here and no more until
        // the next round. They are collected afresh each time because a later emplace_back may
        // move the entries.
        for (program& p : programs)
            figures.push_back(&p.figures.rounds.emplace_back());
        std::vector<std::unique_ptr<responder>> running = measure_startups(programs, figures);
        sequential_calls(running, o.warm_up_calls, nullptr);
        read_peaks(running, figures, &bench::round_figures::peak_after_warm_up_kib);
        measure_sequential(running, figures);
        measure_in_flight(running, figures);
        read_peaks(running, figures, &bench::round_figures::peak_after_all_kib);
        measure_idle(running, figures);
        for (auto& r : running)
            r->stop_and_check();
    }
};

// The daemon's diagnostics go to a file, shown when it does not start.
std::unique_ptr<testbed::private_bus> start_bus(const std::string& config_file, const std::string& log_file)
{
    const testbed::unique_fd log = bench::open_output_file(log_file);
    try {
        return std::make_unique<testbed::private_bus>(config_file, log.get());
    } catch (const std::runtime_error& failure) {
        std::ifstream log_text(log_file);
        throw std::runtime_error(std::string(failure.what()) + "\n" +
                                 std::string(std::istreambuf_iterator<char>(log_text), {}));
    }
}

std::string method_text(const options& o)
{
    std::string text =
        std::to_string(o.rounds) + " rounds, medians over rounds; in each, agent and floor " +
        "run side by side and take turns (start-ups, calls, bursts of calls in flight): " + std::to_string(o.startups) +
        " start-ups, " + std::to_string(o.sequential_calls) + " sequential calls of each request, " +
        std::to_string(o.total_calls) + " calls in all per program; passkey " + passkey +
        ", progress lines to a file; ";
    text += o.cpu ? "everything pinned to CPU " + std::to_string(*o.cpu) : std::string("not pinned");
    return text;
}

int run(const options& o)
{
    if (o.cpu)
        pin_to_cpu(*o.cpu);
    // The order matters at the end, where index 0 is passed to the report as the agent and index 1
    // as the floor.
    std::vector<program> programs{{"agent", o.agent, {}}, {"floor", o.floor, {}}};
    for (program& p : programs)
        p.figures.stripped_bytes = file_size(p.binary);

    // Objects are destroyed in reverse order of declaration: the generator goes before the bus it
    // is connected to, and the bus before the directory that holds its log. bench_run keeps
    // references to them, so it comes last.
    const testbed::scratch_directory scratch("agent_bench");
    const std::unique_ptr<testbed::private_bus> bus = start_bus(o.bus_config, scratch.path() + "/dbus-daemon.log");
    bench::load_generator daemon(bus->address(), passkey);
    const bench_run runner{o, daemon, bus->address(), scratch.path()};

    // Untimed, so the first round does not pay for cold caches.
    for (const program& p : programs)
        runner.start(p)->stop_and_check();

    for (int round = 0; round < o.rounds; ++round)
        runner.measure_round(programs);

    const bench::run_description description{machine_description(), utc_date(), method_text(o), o.total_calls,
                                             o.warm_up_calls,       o.window,   o.idle_seconds, o.smoke};
    std::fputs(bench::report_table(description, programs[0].figures, programs[1].figures).c_str(), stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::optional<options> o = parse_options(argc, argv);
        return o ? run(*o) : 0;
    } catch (const std::exception& failure) {
        // run prints the table as its last step, so a failure before that leaves standard output
        // without one.
        std::fprintf(stderr, "agent_bench: %s\n", failure.what());
        return 1;
    }
}
