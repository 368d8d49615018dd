// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// Writes the seed corpus of both fuzz targets: real command lines, and real
// calls of the daemon to the agent in the agent-message target's layout.
// Usage: fuzz_seeds DIRECTORY (creates DIRECTORY/command_line and
// DIRECTORY/agent_messages).
#include "dbus_handles.h"
#include "fake_vorra/names.h"
#include "fuzz_input.h"

#include <dbus/dbus.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bytes = std::string;

using fake_vorra::agent_interface;
using fake_vorra::device_path;

// Names each file after its index in the list, so inserting a seed in the middle renumbers those
// after it. An existing file of the same name is overwritten; other files in the directory stay.
void write_seeds(const std::filesystem::path& directory, const std::vector<bytes>& seeds)
{
    std::filesystem::create_directories(directory);
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        std::ofstream file(directory / ("seed_" + std::to_string(i)), std::ios::binary);
        file << seeds[i];
        // Flushing here brings write errors to light while they can still be reported, since the
        // destructor would swallow them. A file that could not be opened fails the same test.
        if (!file.flush())
            throw std::runtime_error("cannot write a seed in " + directory.string());
    }
}

// Low byte first, whatever the host's byte order: 1025 is 0x0401 and gives the bytes 01 04. The
// braces build the string from two characters, so a zero byte is kept.
bytes stdin_header(std::uint16_t length)
{
    return {static_cast<char>(length & 0xff), static_cast<char>(length >> 8)};
}

// Lays out one input: length, standard input, then the arguments with a zero byte between them.
// {"0000", "-r"} without standard input gives two zero length bytes, 0000, a zero byte and -r,
// nine bytes in all.
bytes command_line(std::initializer_list<const char*> arguments, const bytes& standard_input = {})
{
    bytes joined;
    for (const char* argument : arguments) {
        if (!joined.empty())
            joined += '\0';
        joined += argument;
    }
    // The standard input must stay shorter than 65535 bytes: that length is the unreadable marker,
    // and the cast would wrap a larger one.
    return stdin_header(static_cast<std::uint16_t>(standard_input.size())) + standard_input + joined;
}

// Builds the input with an empty standard input, then swaps its two length bytes for the marker.
// {"-"} becomes ff ff 2d.
bytes command_line_with_unreadable_stdin(std::initializer_list<const char*> arguments)
{
    return stdin_header(fuzz_input::stdin_unreadable) + command_line(arguments).substr(fuzz_input::stdin_length_bytes);
}

std::vector<bytes> command_line_seeds()
{
    // Standard inputs that hold a zero byte need an explicit length, because conversion from a
    // plain literal stops at the first zero. Such a literal is also split after \0, or the digits
    // that follow would be read as part of an octal escape.
    return {
        command_line({}),
        command_line({"-h"}),
        command_line({"0000"}),
        command_line({"-a", "hci0", "-p", "/org/vorra/agent", "-c", "KeyboardOnly", "-d", "5", "-r", "123456",
                      "00:11:22:33:44:55", "ignored"}),
        command_line({"--adapter=hci1", "--path=/p", "--capabilites=NoInputNoOutput", "--delay=3abc", "--reject", "--",
                      "-1234"}),
        command_line({"--cap", "X", "--pa", "/a/b", "--help", "0000"}),
        command_line({"-p", "relative", "0000"}),
        command_line({"-p", "/double//slash", "0000"}),
        command_line({"--reject=1", "0000"}),
        command_line({"--capabilities", "X", "0000"}),
        command_line({"-d", "-99999999999", "0000"}),
        command_line({"-x", "-h"}),
        command_line({"-a"}),
        command_line({"0000", "-r"}),
        command_line({"", ""}),
        command_line({"\xff\xfe"}),
        command_line({"-c", "\xc3\x28", "0000"}),
        command_line({"-"}, "123456\n"),
        command_line({"-"}, "123456"),
        command_line({"-"}, ""),
        command_line({"-"}, "\n"),
        command_line({"-"}, "\xff\n"),
        command_line({"-"}, bytes(1024, '7') + "\n"),
        command_line({"-"}, bytes(1025, '7')),
        command_line({"-"}, bytes("12\0"
                                  "34\n",
                                  5)),
        command_line({"--", "-", "00:11:22:33:44:55"}, "0000\nrest\n"),
        command_line({"--", "-x"}, "0000\n"),
        command_line_with_unreadable_stdin({"-"}),
    };
}

// Makes a call without arguments; the caller appends those that the member takes. The returned
// pointer owns the message.
message_ptr agent_call(const char* member)
{
    message_ptr call{dbus_message_new_method_call(":1.1", fuzz_input::agent_path, agent_interface, member)};
    // libdbus reports exhausted memory by returning null.
    if (!call)
        throw std::bad_alloc();
    return call;
}

// libdbus takes the address of each value, so for a string-like type it gets a pointer to the char
// pointer. The path must be a valid object path.
void append_path(DBusMessage* message, const char* path)
{
    dbus_message_append_args(message, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
}

// Differs from append_path in the type code alone, which lets odd_messages send a path under the
// wrong type. The text must be valid UTF-8.
void append_string(DBusMessage* message, const char* text)
{
    dbus_message_append_args(message, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
}

void append_uint32(DBusMessage* message, dbus_uint32_t number)
{
    dbus_message_append_args(message, DBUS_TYPE_UINT32, &number, DBUS_TYPE_INVALID);
}

// Turns a message into one frame: the sender byte, then the marshalled message.
bytes frame(std::uint8_t sender_byte, DBusMessage* message)
{
    // A connection would assign the serial on sending. These messages are never sent, and D-Bus
    // does not accept a serial of zero, so it is set by hand.
    dbus_message_set_serial(message, 1);
    char* marshalled = nullptr;
    int length = 0;
    if (!dbus_message_marshal(message, &marshalled, &length))
        throw std::bad_alloc();
    bytes result(1, static_cast<char>(sender_byte));
    // The length is passed because marshalled messages contain zero bytes. The buffer comes from
    // libdbus and has to go back through dbus_free.
    result.append(marshalled, static_cast<std::size_t>(length));
    dbus_free(marshalled);
    return result;
}

// The sender byte makes the target supply the daemon's name, so the message needs no sender of its
// own.
bytes daemon_frame(const message_ptr& message)
{
    return frame(fuzz_input::daemon_sender, message.get());
}

// Well-formed calls, one frame each. The order matters to agent_message_seeds, which takes the
// first as RequestPinCode and the last as Release.
std::vector<bytes> daemon_calls()
{
    std::vector<bytes> frames;
    for (const char* member : {"RequestPinCode", "RequestPasskey"}) {
        message_ptr call = agent_call(member);
        append_path(call.get(), device_path);
        frames.push_back(daemon_frame(call));
    }
    message_ptr confirmation = agent_call("RequestConfirmation");
    append_path(confirmation.get(), device_path);
    // The same digits as passkey_texts[0], the text that a settings byte of zero selects.
    append_uint32(confirmation.get(), 123456);
    frames.push_back(daemon_frame(confirmation));
    message_ptr authorize = agent_call("Authorize");
    append_path(authorize.get(), device_path);
    append_string(authorize.get(), "0000110b-0000-1000-8000-00805f9b34fb");
    frames.push_back(daemon_frame(authorize));
    for (const char* member : {"Cancel", "HeadsetConnRequest", "Release"})
        frames.push_back(daemon_frame(agent_call(member)));
    return frames;
}

// Messages that each depart in one respect or more from the calls in daemon_calls.
std::vector<bytes> odd_messages()
{
    std::vector<bytes> frames;
    // The device path is sent as a string, not as an object path.
    message_ptr wrong_type = agent_call("RequestPinCode");
    append_string(wrong_type.get(), device_path);
    frames.push_back(daemon_frame(wrong_type));

    // Ends after the path, without the number that daemon_calls appends.
    message_ptr short_confirmation = agent_call("RequestConfirmation");
    append_path(short_confirmation.get(), device_path);
    frames.push_back(daemon_frame(short_confirmation));

    // D-Bus lets a method call leave out both destination and interface, so the member has to be
    // matched by its name alone.
    message_ptr no_interface{dbus_message_new_method_call(nullptr, fuzz_input::agent_path, nullptr, "RequestPinCode")};
    append_path(no_interface.get(), device_path);
    frames.push_back(daemon_frame(no_interface));

    frames.push_back(daemon_frame(agent_call("Frobnicate")));

    message_ptr stranger = agent_call("RequestPinCode");
    append_path(stranger.get(), device_path);
    // This sender differs from daemon_name, and own_sender below keeps the target from replacing
    // it.
    dbus_message_set_sender(stranger.get(), ":1.99");
    frames.push_back(frame(fuzz_input::own_sender, stranger.get()));

    // Path, interface and member are those of the real Release call; only the message type
    // differs.
    message_ptr signal{dbus_message_new_signal(fuzz_input::agent_path, agent_interface, "Release")};
    frames.push_back(daemon_frame(signal));

    message_ptr introspect{dbus_message_new_method_call(nullptr, "/", DBUS_INTERFACE_INTROSPECTABLE, "Introspect")};
    frames.push_back(daemon_frame(introspect));
    return frames;
}

// The arguments are the name, its old owner and its new one. The old owner is the unique name that
// the agent learned before the input; an empty new owner means that the name was given up.
bytes name_owner_changed(const char* new_owner)
{
    message_ptr signal{dbus_message_new_signal(DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameOwnerChanged")};
    const char* name = fake_vorra::daemon_name;
    const char* old_owner = fuzz_input::daemon_name;
    dbus_message_append_args(signal.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                             &new_owner, DBUS_TYPE_INVALID);
    // The signal has to appear to come from the bus itself, hence own_sender: daemon_sender would
    // put the daemon's name in its place.
    dbus_message_set_sender(signal.get(), DBUS_SERVICE_DBUS);
    return frame(fuzz_input::own_sender, signal.get());
}

// Each seed is one settings byte followed by one or more frames. The lists give 7 + 7 single-frame
// seeds, then come three runs of all calls and two owner changes, 19 in total.
std::vector<bytes> agent_message_seeds()
{
    const std::vector<bytes> calls = daemon_calls();
    const std::vector<bytes> odd = odd_messages();
    constexpr std::uint8_t normal = 0x00;
    constexpr std::uint8_t reject = fuzz_input::reject_bit;
    // 0x02 | 2 << 2 is 0x0a: pairing mode with passkey_texts[2], the null entry. The next
    // constant, 0x0c, selects entry 3.
    constexpr std::uint8_t pairing_without_passkey = fuzz_input::pairing_bit | (2 << fuzz_input::passkey_shift);
    constexpr std::uint8_t odd_passkey = 3 << fuzz_input::passkey_shift;

    std::vector<bytes> seeds;
    for (const bytes& call : calls)
        seeds.push_back(bytes(1, static_cast<char>(normal)) + call);
    for (const bytes& message : odd)
        seeds.push_back(bytes(1, static_cast<char>(normal)) + message);
    // Frames can stand back to back because a D-Bus header tells the length of its message.
    // Release comes last, after the requests.
    bytes all_calls;
    for (const bytes& call : calls)
        all_calls += call;
    for (const std::uint8_t settings : {reject, pairing_without_passkey, odd_passkey})
        seeds.push_back(bytes(1, static_cast<char>(settings)) + all_calls);
    // An owner change and a call share one input, so that the call meets the state that the signal
    // left behind.
    seeds.push_back(bytes(1, static_cast<char>(normal)) + name_owner_changed(":1.8") + calls.front());
    seeds.push_back(bytes(1, static_cast<char>(normal)) + name_owner_changed("") + calls.back());
    return seeds;
}

} // namespace

// Returns 2 for wrong usage and 1 when building or writing seeds fails. Files written before a
// failure remain.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: fuzz_seeds DIRECTORY\n", stderr);
        return 2;
    }
    try {
        const std::filesystem::path directory = argv[1];
        write_seeds(directory / "command_line", command_line_seeds());
        write_seeds(directory / "agent_messages", agent_message_seeds());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fuzz_seeds: %s\n", error.what());
        return 1;
    }
    return 0;
}
