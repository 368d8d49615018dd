// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// Start-up news for the service manager: readiness and a one-line status,
// through its notification socket.
#pragma once

// Sends `state` (the protocol's "NAME=value" lines) followed by `detail`,
// which must hold no line end, as one datagram to $NOTIFY_SOCKET; a detail
// too long for the service manager is cut short and ends in "...". Without
// that variable it does nothing, and no failure is ever reported: the
// notification is a courtesy to the service manager, never part of what the
// agent does.
void notify_service(const char* state, const char* detail = "") noexcept;
