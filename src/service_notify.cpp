// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
// The service manager's notification protocol, in the few lines it needs: a
// library for it would cost the agent start-up time and memory.
#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// The service manager drops a notification datagram longer than this
// (PIPE_BUF), and with it everything that the datagram said.
constexpr std::size_t datagram_limit = 4096;
constexpr char cut_mark[] = "...";

// An absolute path, or a name in the abstract namespace after an '@'.
bool notify_address(const char* name, sockaddr_un& address, socklen_t& length) noexcept
{
    const std::size_t name_length = std::strlen(name);
    if ((name[0] != '/' && name[0] != '@') || name_length > sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name, name_length);
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_length);
    return true;
}

} // namespace

void notify_service(const char* state, const char* detail) noexcept
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    sockaddr_un address{};
    socklen_t address_length = 0;
    if (!name || !notify_address(name, address, address_length))
        return;
    const int socket_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_fd < 0)
        return;
    const std::size_t state_length = std::strlen(state);
    std::size_t detail_length = std::strlen(detail);
    // A long detail (an adapter path can be any length) is cut to fit,
    // rather than losing the whole datagram; the states are short.
    std::size_t cut_length = 0;
    if (state_length + detail_length > datagram_limit) {
        cut_length = sizeof cut_mark - 1;
        detail_length = datagram_limit - state_length - cut_length;
    }
    iovec parts[] = {{const_cast<char*>(state), state_length},
                     {const_cast<char*>(detail), detail_length},
                     {const_cast<char*>(cut_mark), cut_length}};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = address_length;
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    // A service manager that does not read must not hold the agent up.
    sendmsg(socket_fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    close(socket_fd);
}
