// Qt writes a POST's headers and its body in separate segments with Nagle on;
// the server's delayed ACK then holds every POST for ~40 ms. Asking for an
// immediate ACK on each read of the in-process server removes that wait for
// both columns alike. On by default; QuickAckEnabled(false) turns it off.

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>

namespace {
std::atomic<bool> s_quickAck{true};
}

void QuickAckEnabled(bool on) { s_quickAck = on; }

// Only the server (cpp-httplib) reads with recv(); Qt and Boost.Asio read otherwise.
extern "C" __attribute__((visibility("default"))) ssize_t recv(int fd, void* buffer, size_t length, int flags)
{
    using Recv = ssize_t (*)(int, void*, size_t, int);
    static const Recv real = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
    if (s_quickAck.load(std::memory_order_relaxed)) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    return real(fd, buffer, length, flags);
}
