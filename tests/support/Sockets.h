/*
 * Puts the two platforms' socket calls behind one set of names, so a caller compiles unchanged on
 * either: the preprocessor takes one of two blocks with the same signatures, and BindLoopback uses
 * what both share. A listener comes from OpenStreamSocket, goes through BindLoopback, and is set
 * listening by its caller before AcceptSocket can work on it. Failure to open or accept gives
 * kNoSocket. The handles are plain numbers with no owner, so each one needs its own CloseSocket.
 */
#pragma once

// The few socket calls the scripted test servers make, on POSIX and on Winsock.

#include "support/SocketHandle.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <type_traits>

namespace zentorq::test {

#ifdef _WIN32
static_assert(std::is_same_v<SocketHandle, SOCKET>);
constexpr SocketHandle kNoSocket = INVALID_SOCKET;
// Winsock raises no SIGPIPE.
constexpr int kNoSignal = 0;

// Winsock is started once, on the first call, and the outcome is kept: if the start failed, later
// calls return kNoSocket as well.
inline SocketHandle OpenStreamSocket()
{
    // cpp-httplib starts Winsock too, but only in the binaries that include it.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)
                   : INVALID_SOCKET;
}
inline SocketHandle AcceptSocket(SocketHandle listening) { return ::accept(listening, nullptr, nullptr); }
inline int PollSockets(pollfd* sockets, unsigned count, int ms) { return ::WSAPoll(sockets, count, ms); }
inline void CloseSocket(SocketHandle socket) { ::closesocket(socket); }
inline bool ShutdownSending(SocketHandle socket) { return ::shutdown(socket, SD_SEND) == 0; }
inline bool SetBlocking(SocketHandle socket, bool blocking)
{
    u_long nonBlocking = blocking ? 0 : 1;
    return ::ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}
// The last call failed only because it would have had to wait.
inline bool WouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
inline void SetReceiveTimeout(SocketHandle socket, int ms)
{
    const DWORD limit = DWORD(ms);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
}
#else
constexpr SocketHandle kNoSocket = -1;
// As a send flag this turns a write to a closed connection into an EPIPE error instead of a
// signal.
constexpr int kNoSignal = MSG_NOSIGNAL;

inline SocketHandle OpenStreamSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
// Close-on-exec is set in the same step as the accept, so a program spawned by another thread
// cannot inherit the connection in between.
inline SocketHandle AcceptSocket(SocketHandle listening)
{
    return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
}
inline int PollSockets(pollfd* sockets, unsigned count, int ms) { return ::poll(sockets, count, ms); }
inline void CloseSocket(SocketHandle socket) { ::close(socket); }
inline bool ShutdownSending(SocketHandle socket) { return ::shutdown(socket, SHUT_WR) == 0; }
inline bool SetBlocking(SocketHandle socket, bool blocking)
{
    // The present flags are read first, so that only O_NONBLOCK changes.
    const int flags = ::fcntl(socket, F_GETFL);
    return flags >= 0 && ::fcntl(socket, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}
inline bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
inline void SetReceiveTimeout(SocketHandle socket, int ms)
{
    // 1500 ms becomes 1 s and 500000 µs; the microseconds must stay below one million.
    const timeval limit{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}
#endif

// Bound to 127.0.0.1 and an ephemeral port (returned, 0 on failure), not listening yet.
inline int BindLoopback(SocketHandle socket)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket == kNoSocket || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    // The port was bound as 0, so the system chose one, and getsockname wrote it into address.
    return ntohs(address.sin_port);
}

} // namespace zentorq::test
