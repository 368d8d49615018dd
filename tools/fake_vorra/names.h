// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The names of the Bluetooth daemon's side of the bus, spelled here once for
// the fake daemon, the simulator, the tests, the benchmark and the fuzzers'
// seeds. The program spells its own in src/ and is never given these: that
// each side writes them down on its own is what lets this side check the
// program's.
#pragma once

namespace fake_vorra {

inline constexpr char daemon_name[] = "org.vorra";
inline constexpr char manager_interface[] = "org.vorra.Manager";
inline constexpr char adapter_interface[] = "org.vorra.Adapter";
inline constexpr char agent_interface[] = "org.vorra.Agent";

// The agent's refusal of a request.
inline constexpr char rejected_error[] = "org.vorra.Error.Rejected";
// The daemon's answer to the lookup of an adapter it does not have.
inline constexpr char no_such_adapter_error[] = "org.vorra.Error.NoSuchAdapter";
// The simulated daemon's refusal of a registration while it is not ready.
inline constexpr char not_ready_error[] = "org.vorra.Error.NotReady";

// The adapter that the fake daemon serves unless told otherwise, and a
// device of it as the daemon names devices in its requests.
inline constexpr char default_adapter_path[] = "/org/vorra/hci0";
inline constexpr char device_path[] = "/org/vorra/hci0/dev_00_11_22_33_44_55";

} // namespace fake_vorra
