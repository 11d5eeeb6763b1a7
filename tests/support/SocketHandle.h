#pragma once

#include <cstdint>

namespace zentorq::test {

// A socket as the system names it: Winsock's SOCKET (an unsigned pointer-sized
// integer, checked in Sockets.h) or a POSIX descriptor, without the system's
// socket headers, which bring <windows.h> and its macros along on Windows.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

} // namespace zentorq::test
