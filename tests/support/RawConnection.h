#pragma once

#include "support/TestTime.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace zentorq::test {

// A plain blocking TCP connection to 127.0.0.1, for clients that misbehave on
// purpose: partial requests, trickles, floods. Closed when destroyed.
class RawConnection {
public:
    // From source when given (another loopback address, 127.0.0.2 and so on, is another client).
    explicit RawConnection(int port, const std::string& source = {});
    ~RawConnection();
    RawConnection(RawConnection&& other) noexcept;
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    // All of data, or false once the peer is gone.
    bool Send(const std::string& data);
    // True once the peer has closed (or reset) the connection within the wait; what it sent before is kept.
    bool ClosedByPeer(std::chrono::milliseconds wait);
    // What arrived so far, after waiting up to wait for the header block of an answer.
    const std::string& Answer(std::chrono::milliseconds wait);
    // What arrived so far, after waiting up to wait for count occurrences of marker.
    const std::string& Received(const std::string& marker, size_t count, std::chrono::milliseconds wait);
    // Ends both directions; a Send blocked in another thread returns.
    void Shutdown();
    // The status code of the answer's first line, 0 without one.
    int Status(std::chrono::milliseconds wait);

private:
    bool ReadSome(std::chrono::milliseconds wait);

    int m_fd = -1;
    bool m_closed = false;
    std::string m_received;
};

// Sends request on a fresh connection from a thread of its own while reading
// the answer, so a server that stops reading cannot block the test.
struct FloodResult {
    int status = 0;
    std::string answer;
    size_t sent = 0; // bytes the kernel took before the connection ended or all was sent
};
FloodResult Flood(int port, const std::string& head, size_t bodyBytes, char fill = 'x',
                  std::chrono::milliseconds wait = Scaled(std::chrono::seconds(10)));

} // namespace zentorq::test
