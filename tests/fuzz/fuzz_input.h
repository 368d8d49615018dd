// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The layouts of the inputs of both targets, shared by the targets and the
// seed tool.
//
// The command-line target:
//   bytes 0-1    the length of the standard input, little-endian;
//                stdin_unreadable: a standard input whose reading fails
//   then         that many bytes of standard input (fewer where the input ends)
//   then         the arguments after argv[0], between zero bytes
//
// The agent-message target:
//   byte 0       settings: bit 0 reject mode, bit 1 exit_on_release cleared
//                (pairing mode), bits 2-3 the passkey text (see passkey_texts)
//   then frames  one sender byte, then one marshalled D-Bus message; the
//                sender byte's low three bits 0 keep the message's own sender
//                (none, or whatever it names), anything else sends it as the
//                daemon's unique name
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz_input {

inline constexpr std::size_t stdin_length_bytes = 2;
inline constexpr std::uint16_t stdin_unreadable = 0xffff;

inline constexpr char agent_path[] = "/org/vorra/agent_1";
// The unique name that the agent learns as the daemon's before every input.
inline constexpr char daemon_name[] = ":1.7";

inline constexpr std::uint8_t reject_bit = 0x01;
inline constexpr std::uint8_t pairing_bit = 0x02;
inline constexpr int passkey_shift = 2;
// nullptr: no passkey text at all.
inline constexpr const char* passkey_texts[] = {"123456", "", nullptr, "\xc3\xbc 0042x"};

inline constexpr std::uint8_t own_sender = 0x00;
inline constexpr std::uint8_t daemon_sender = 0x01;

inline bool sent_as_daemon(std::uint8_t sender_byte)
{
    return (sender_byte & 0x07) != 0;
}

} // namespace fuzz_input
