// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// What the agent asks of the Bluetooth daemon, and the watch on its presence.
#pragma once

#include "agent_settings.h"
#include "journal_priority.h"

#include <dbus/dbus.h>

// The Bluetooth daemon's well-known bus name, and the error it understands as
// a refusal.
inline constexpr char daemon_service[] = "org.vorra";
inline constexpr char rejected_error[] = "org.vorra.Error.Rejected";

// The adapter's object path, or none after a failure that has been reported.
// Each call is one round of the wait for an adapter.
text_ptr get_adapter_path(DBusConnection* connection, const char* adapter_name);

// The priority of the routine lines of the wait's current round: notice in
// the first round, so that a wait is seen once at that priority, and info in
// every later one.
priority adapter_wait_priority() noexcept;

int register_agent(DBusConnection* connection, const char* adapter_path, const char* agent_path,
                   const char* capability);
int unregister_agent(DBusConnection* connection, const char* adapter_path, const char* agent_path);
int create_paired_device(DBusConnection* connection, const char* adapter_path, const char* agent_path,
                         const char* capability, const char* device);

// From the adapter lookup on, the daemon is whoever owns its name: asks the
// bus to tell of every change of owner, and who owns the name now. Called
// before the agent tells the daemon of itself, so that the answer comes
// before any call of the daemon's; the presence filter takes it.
void follow_daemon_owner(DBusConnection* connection) noexcept;

DBusHandlerResult agent_filter(DBusConnection* connection, DBusMessage* message, void* user_data) noexcept;

// True when the sender is the daemon's unique name as last learnt from the
// bus: the sender of the lookup's answer, then the owner that the bus names.
bool is_daemon_sender(const char* sender) noexcept;
