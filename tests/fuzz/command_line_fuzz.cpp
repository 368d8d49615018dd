// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The command-line phase fed argument vectors cut from the input at its zero
// bytes, and a standard input from the input too: every outcome must be an
// exit status of 0 or 1 with a text, or a silent go-ahead with settings that
// libdbus will accept later.
#include "agent_settings.h"
#include "command_line.h"
#include "fuzz_input.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::size_t max_arguments = 64;

[[noreturn]] void fail(FILE* report, const char* what, const std::string& text)
{
    std::fprintf(report, "command-line phase: %s; it wrote: \"%s\"\n", what, text.c_str());
    std::abort();
}

// argv[0], then the pieces of the arguments' part between zero bytes, each
// in a buffer of its own since the phase overwrites the passkey in place.
std::vector<std::string> arguments_from(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments{"agent"};
    std::string piece;
    for (std::size_t i = 0; i < size && arguments.size() < max_arguments; ++i) {
        if (data[i] == '\0') {
            arguments.push_back(piece);
            piece.clear();
        } else {
            piece += static_cast<char>(data[i]);
        }
    }
    if (!piece.empty() && arguments.size() < max_arguments)
        arguments.push_back(piece);
    return arguments;
}

// Everything the phase writes to either stream, in one text. The streams are
// swapped at the stdio level only: libFuzzer and the sanitizers keep their
// own handles on the real standard error.
class output_capture {
public:
    output_capture() : stream_(open_memstream(&buffer_, &size_)), saved_out_(stdout), saved_err_(stderr)
    {
        if (!stream_)
            std::abort();
        stdout = stream_;
        stderr = stream_;
    }
    ~output_capture()
    {
        restore();
        std::free(buffer_);
    }
    output_capture(const output_capture&) = delete;
    output_capture& operator=(const output_capture&) = delete;

    std::string text()
    {
        restore();
        return std::string(buffer_, size_);
    }
    FILE* real_stderr() const noexcept { return saved_err_; }

private:
    void restore() noexcept
    {
        if (!stream_)
            return;
        stdout = saved_out_;
        stderr = saved_err_;
        std::fclose(stream_);
        stream_ = nullptr;
    }

    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    FILE* stream_;
    FILE* saved_out_;
    FILE* saved_err_;
};

// The standard input that the input describes, in place of the fuzzer's own,
// which may be a terminal or a pipe that never ends, for as long as it lives.
class stdin_replacement {
public:
    stdin_replacement(std::uint16_t length, const std::uint8_t* data, std::size_t size) : saved_(dup(STDIN_FILENO))
    {
        const int input = length == fuzz_input::stdin_unreadable ? open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                                                 : memfd_create("stdin", MFD_CLOEXEC);
        if (saved_ < 0 || input < 0)
            std::abort();
        if (length != fuzz_input::stdin_unreadable &&
            (write(input, data, size) != static_cast<ssize_t>(size) || lseek(input, 0, SEEK_SET) != 0))
            std::abort();
        if (dup2(input, STDIN_FILENO) < 0)
            std::abort();
        close(input);
    }
    ~stdin_replacement()
    {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    stdin_replacement(const stdin_replacement&) = delete;
    stdin_replacement& operator=(const stdin_replacement&) = delete;

private:
    int saved_;
};

// What an earlier run left in getopt's state and in the agent settings.
void reset_process_state()
{
    optind = 0; // glibc: start a new scan, forgetting the previous argv
    passkey_value.reset();
    passkey_delay = 0;
    do_reject = 0;
    exit_on_release = 1;
}

bool is_utf8(const char* text)
{
    return text && dbus_validate_utf8(text, nullptr);
}

void check_go_ahead(FILE* report, const start_up_values& values, const std::string& text)
{
    if (!text.empty())
        fail(report, "wrote a text and went on", text);
    if (!passkey_value || !dbus_validate_utf8(passkey_value.get(), nullptr))
        fail(report, "went on without a passkey text fit for the bus", text);
    if (!values.agent_path || !dbus_validate_path(values.agent_path.get(), nullptr))
        fail(report, "went on without a valid agent path", text);
    if (!is_utf8(values.capability) || (values.adapter_name && !is_utf8(values.adapter_name)))
        fail(report, "went on with a capability or adapter name unfit for the bus", text);
    if (values.device_arg && !dbus_validate_utf8(values.device_arg.get(), nullptr))
        fail(report, "went on with a device unfit for the bus", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < fuzz_input::stdin_length_bytes)
        return 0;
    const auto stdin_length = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    data += fuzz_input::stdin_length_bytes;
    size -= fuzz_input::stdin_length_bytes;
    const std::size_t stdin_size =
        stdin_length == fuzz_input::stdin_unreadable ? 0 : std::min<std::size_t>(stdin_length, size);
    const stdin_replacement standard_input(stdin_length, data, stdin_size);
    data += stdin_size;
    size -= stdin_size;

    std::vector<std::string> arguments = arguments_from(data, size);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    reset_process_state();
    start_up_values values;
    output_capture capture;
    FILE* report = capture.real_stderr();
    const std::optional<int> status = command_line_phase(static_cast<int>(arguments.size()), argv.data(), values);
    const std::string text = capture.text();

    if (!status)
        check_go_ahead(report, values, text);
    else if (*status != 0 && *status != 1)
        fail(report, "ended with a status other than 0 and 1", text);
    else if (text.empty())
        fail(report, "ended without a text", text);
    return 0;
}
