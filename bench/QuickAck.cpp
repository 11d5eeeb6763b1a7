// Qt writes a POST's headers and its body in separate segments with Nagle on;
// the server's delayed ACK then holds every POST for ~40 ms. Asking for an
// immediate ACK on each read of the server removes that wait. Linked into the
// async bench for its in-process server (on by default; QuickAckEnabled(false)
// turns it off), and built as a preload library (zentorq-bench-quickack) for a
// service run as its own process.

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>

namespace {
std::atomic<bool> s_quickAck{true};

void AskForQuickAck(int fd)
{
    // The flag does not stick, so every read sets it again; fails harmlessly on non-TCP descriptors.
    if (s_quickAck.load(std::memory_order_relaxed)) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
}
} // namespace

__attribute__((visibility("default"))) void QuickAckEnabled(bool on) { s_quickAck = on; }

// cpp-httplib reads with recv(), Boost.Asio with recvmsg(); Qt reads otherwise.
extern "C" __attribute__((visibility("default"))) ssize_t recv(int fd, void* buffer, size_t length, int flags)
{
    using Recv = ssize_t (*)(int, void*, size_t, int);
    static const Recv real = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
    AskForQuickAck(fd);
    return real(fd, buffer, length, flags);
}

extern "C" __attribute__((visibility("default"))) ssize_t recvmsg(int fd, struct msghdr* message, int flags)
{
    using RecvMsg = ssize_t (*)(int, struct msghdr*, int);
    static const RecvMsg real = reinterpret_cast<RecvMsg>(dlsym(RTLD_NEXT, "recvmsg"));
    AskForQuickAck(fd);
    return real(fd, message, flags);
}
