#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace bench {

namespace {

constexpr char bus_variable[] = "DBUS_SYSTEM_BUS_ADDRESS=";

std::vector<std::string> child_environment(const std::string& bus_address)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, bus_variable, sizeof bus_variable - 1) != 0)
            environment.emplace_back(*entry);
    }
    if (!bus_address.empty())
        environment.push_back(bus_variable + bus_address);
    return environment;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

void check_spawn(int error, const char* what)
{
    if (error != 0)
        throw std::system_error(error, std::generic_category(), what);
}

// posix_spawn's own records, released whatever happens.
struct file_actions {
    posix_spawn_file_actions_t actions;
    file_actions() { posix_spawn_file_actions_init(&actions); }
    ~file_actions() { posix_spawn_file_actions_destroy(&actions); }
    file_actions(const file_actions&) = delete;
    file_actions& operator=(const file_actions&) = delete;
};

struct spawn_attributes {
    posix_spawnattr_t attributes;
    spawn_attributes() { posix_spawnattr_init(&attributes); }
    ~spawn_attributes() { posix_spawnattr_destroy(&attributes); }
    spawn_attributes(const spawn_attributes&) = delete;
    spawn_attributes& operator=(const spawn_attributes&) = delete;
};

void redirect(file_actions& files, int out_fd, int err_fd)
{
    check_spawn(posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
                "posix_spawn_file_actions_addopen");
    check_spawn(posix_spawn_file_actions_adddup2(&files.actions, out_fd, STDOUT_FILENO),
                "posix_spawn_file_actions_adddup2");
    check_spawn(posix_spawn_file_actions_adddup2(&files.actions, err_fd, STDERR_FILENO),
                "posix_spawn_file_actions_adddup2");
}

// The child starts with default dispositions and nothing blocked, whatever
// the benchmark ignores or blocks.
void reset_signals(spawn_attributes& spawn)
{
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&spawn.attributes, &all);
    posix_spawnattr_setsigmask(&spawn.attributes, &none);
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

std::string proc_file(pid_t pid, const char* name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

} // namespace

unique_fd::~unique_fd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

unique_fd open_output_file(const std::string& path)
{
    unique_fd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (fd.get() < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    return fd;
}

child_process::child_process(const std::vector<std::string>& argv, int out_fd, int err_fd,
                             const std::string& bus_address)
{
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = child_environment(bus_address);
    const std::vector<char*> argument_pointers = pointers_to(arguments);
    const std::vector<char*> environment_pointers = pointers_to(environment);
    file_actions files;
    redirect(files, out_fd, err_fd);
    spawn_attributes spawn;
    reset_signals(spawn);
    const bool on_path = argv.front().find('/') == std::string::npos;
    const int error = on_path ? posix_spawnp(&pid_, argv.front().c_str(), &files.actions, &spawn.attributes,
                                             argument_pointers.data(), environment_pointers.data())
                              : posix_spawn(&pid_, argv.front().c_str(), &files.actions, &spawn.attributes,
                                            argument_pointers.data(), environment_pointers.data());
    if (error != 0) {
        pid_ = -1;
        throw std::system_error(error, std::generic_category(), "cannot start " + argv.front());
    }
}

child_process::~child_process()
{
    stop();
}

void child_process::stop() noexcept
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::chrono::nanoseconds child_process::cpu_time() const
{
    std::ifstream in(proc_file(pid_, "schedstat"));
    long long on_cpu_ns = 0;
    if (!(in >> on_cpu_ns))
        throw std::runtime_error("cannot read " + proc_file(pid_, "schedstat"));
    return std::chrono::nanoseconds(on_cpu_ns);
}

long child_process::peak_resident_kib() const
{
    std::ifstream in(proc_file(pid_, "status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    throw std::runtime_error("no VmHWM in " + proc_file(pid_, "status"));
}

} // namespace bench
