/*
 * Gives tests a bare TCP client whose every byte and pause they control. All reading goes through
 * ReadSome, which appends to one growing buffer; the waiting methods call it until their condition
 * holds or their deadline passes, so nothing received is lost between calls. The descriptor is set
 * up in the constructor and closed in the destructor, which lets Flood send from a second thread
 * while the first one reads. That split holds only as long as sending leaves the receive buffer
 * and the closed flag alone.
 */
#include "RawConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace zentorq::test {

// Failure is not thrown: any step that fails leaves m_fd at -1, the later steps are skipped, and
// IsOpen() tells the caller.
RawConnection::RawConnection(int port, const std::string& source)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd >= 0 && !source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        const int on = 1;
        // The port is picked at connect, for the whole four-tuple: thousands of connections from one address fit.
        ::setsockopt(m_fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        // inet_pton returns 1 only for a well-formed address, so a malformed source ends here too
        // instead of connecting from the default address.
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // Without TCP_NODELAY the kernel may hold back small writes and join them, and a request sent
    // in pieces would not arrive in pieces.
    const int on = 1;
    if (m_fd >= 0)
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

RawConnection::~RawConnection()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// The source gives up its descriptor, or both destructors would close the same number.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : m_fd(other.m_fd), m_closed(other.m_closed), m_received(std::move(other.m_received))
{
    other.m_fd = -1;
}

bool RawConnection::Send(const std::string& data)
{
    size_t done = 0;
    while (m_fd >= 0 && done < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return instead of SIGPIPE.
        const ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return m_fd >= 0;
}

// Leaves the descriptor open, so its number cannot be reused while another thread is still inside
// Send.
void RawConnection::Shutdown()
{
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
}

// False means either that nothing came in time or that the connection ended; only m_closed tells
// the two apart. A recv error counts as the end, like an orderly close.
bool RawConnection::ReadSome(std::chrono::milliseconds wait)
{
    if (m_fd < 0 || m_closed)
        return false;
    pollfd poll{m_fd, POLLIN, 0};
    if (::poll(&poll, 1, static_cast<int>(wait.count())) <= 0)
        return false;
    char buffer[16384];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
        m_closed = true;
        return false;
    }
    m_received.append(buffer, static_cast<size_t>(n));
    return true;
}

// A connection that never opened counts as closed.
bool RawConnection::ClosedByPeer(std::chrono::milliseconds wait)
{
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!m_closed && m_fd >= 0) {
        // May be negative once the deadline has passed; poll would take that as waiting without
        // limit, so it is raised to 0 below.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // Whatever is already there is looked at even without time left.
        if (!ReadSome(std::max(left, std::chrono::milliseconds(0))) && left.count() <= 0)
            break;
    }
    return m_closed || m_fd < 0;
}

const std::string& RawConnection::Answer(std::chrono::milliseconds wait) { return Received("\r\n\r\n", 1, wait); }

// With a wait of 0 it reads nothing and returns what earlier calls collected.
const std::string& RawConnection::Received(const std::string& marker, size_t count, std::chrono::milliseconds wait)
{
    const auto occurrences = [&] {
        size_t found = 0;
        // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
        for (size_t at = m_received.find(marker); at != std::string::npos; at = m_received.find(marker, at + 1))
            ++found;
        return found;
    };
    const auto until = std::chrono::steady_clock::now() + wait;
    while (occurrences() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !ReadSome(left))
            break;
    }
    return m_received;
}

int RawConnection::Status(std::chrono::milliseconds wait)
{
    const std::string& answer = Answer(wait);
    // rfind at position 0 is a test for the prefix. In "HTTP/1.1 204" the code is characters 9 to
    // 11, so 12 characters are the least that will do.
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12)
        return 0;
    return std::atoi(answer.substr(9, 3).c_str());
}

FloodResult Flood(int port, const std::string& head, size_t bodyBytes, char fill, std::chrono::milliseconds wait)
{
    RawConnection connection(port);
    FloodResult result;
    if (!connection.IsOpen())
        return result;
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
        if (!connection.Send(head))
            return;
        sent += head.size();
        const std::string chunk(64 * 1024, fill);
        // For a body of 100000 bytes this sends 65536 and then 34464. The count goes up only after
        // a whole piece has gone out.
        for (size_t left = bodyBytes; left > 0;) {
            const size_t n = std::min(left, chunk.size());
            if (!connection.Send(chunk.substr(0, n)))
                return;
            sent += n;
            left -= n;
        }
    });
    result.status = connection.Status(wait);
    // Copied before the wait for the close, so it holds only what Status() had read by then.
    result.answer = connection.Answer(std::chrono::milliseconds(0));
    // The sender ends once the server closes; shutting down our side ends it otherwise.
    connection.ClosedByPeer(wait);
    connection.Shutdown();
    sender.join();
    result.sent = sent;
    return result;
}

} // namespace zentorq::test
