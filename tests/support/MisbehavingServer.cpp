/*
 * Plays a script of raw socket steps on each accepted connection. The constructor binds the
 * listener and starts the acceptor thread, which gives every connection a worker running Serve.
 * Apart from Run, which hands the socket over, steps read through ReadSome, where the bytes are
 * recorded under m_receivedMutex, and write through SendAll. Both poll for 10 ms at a time, so
 * their loops soon see m_stop, which the destructor sets before joining the threads.
 */
#include "support/MisbehavingServer.h"

#include "support/Sockets.h"
#include "support/TestTime.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace zentorq::test {

namespace {

// A head past this fails the read.
constexpr size_t kMaxHead = 64 * 1024;
constexpr auto kReadLimit = std::chrono::seconds(10); // for the client's real work, scaled

} // namespace

// What a connection read and has not taken as a request yet.
struct MisbehavingServer::Connection {
    SocketHandle fd;
    std::string pending; // up to kMaxHead (and a read) of it
    size_t skip = 0;     // body bytes still to drop as they come
};

MisbehavingServer::MisbehavingServer(Script script) : m_script(std::move(script))
{
    m_listen = OpenStreamSocket();
    m_port = BindLoopback(m_listen);
    if (m_port == 0 || ::listen(m_listen, 16) != 0) {
        // A constructor that throws gets no destructor call, so the socket must be closed here.
        if (m_listen != kNoSocket)
            CloseSocket(m_listen);
        throw std::runtime_error("no loopback listener");
    }
    m_acceptor = std::thread([this] { Accept(); });
}

MisbehavingServer::~MisbehavingServer()
{
    m_stop = true;
    // The acceptor goes first: it alone adds workers, so m_workers is final once it has ended.
    // Workers never take m_mutex, so joining them under the lock cannot deadlock.
    m_acceptor.join();
    CloseSocket(m_listen);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::thread& worker : m_workers)
        worker.join();
}

QString MisbehavingServer::Url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}

QByteArray MisbehavingServer::Received() const
{
    std::lock_guard<std::mutex> lock(m_receivedMutex);
    return m_received;
}

QByteArray MisbehavingServer::Head() const
{
    // Searches a copy, so the lock is not held meanwhile; the result stays empty until the blank
    // line has arrived.
    const QByteArray all = Received();
    const int end = int(all.indexOf("\r\n\r\n"));
    return end < 0 ? QByteArray() : all.left(end);
}

QByteArray MisbehavingServer::Body() const
{
    const QByteArray all = Received();
    const int end = int(all.indexOf("\r\n\r\n"));
    // Skips the blank line's four bytes. Everything read later follows, further requests and other
    // connections included.
    return end < 0 ? QByteArray() : all.mid(end + 4);
}

std::int64_t MisbehavingServer::ReceivedSize() const
{
    std::lock_guard<std::mutex> lock(m_receivedMutex);
    return m_receivedSize;
}

void MisbehavingServer::Accept()
{
    while (!m_stop) {
        pollfd ready{m_listen, POLLIN, 0};
        // The short poll leads back to the loop condition, so a stop is noticed without a client
        // having to connect.
        if (PollSockets(&ready, 1, 10) <= 0)
            continue;
        const SocketHandle fd = AcceptSocket(m_listen);
        if (fd == kNoSocket)
            continue;
        ++m_connections;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_workers.emplace_back([this, fd] { Serve(fd); });
    }
}

// Waits ms (in slices, so that a stopping server is not held up); false once stopping.
bool MisbehavingServer::Wait(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_stop && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
    return !m_stop;
}

bool MisbehavingServer::SendAll(SocketHandle fd, const char* data, size_t size)
{
    while (size > 0 && !m_stop) {
        pollfd ready{fd, POLLOUT, 0};
        if (PollSockets(&ready, 1, 10) <= 0)
            continue;
        // At most 1 MiB goes into one call, which keeps the size within int; the loop sends the
        // rest. A socket reported writable may still refuse, and that is retried.
        const auto sent = ::send(fd, data, static_cast<int>(std::min<size_t>(size, 1 << 20)), kNoSignal);
        if (sent < 0 && WouldBlock())
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= size_t(sent);
    }
    // False when a stop cut the sending short; nothing to send counts as success.
    return size == 0;
}

// Waits up to 10 ms for bytes and keeps what came; false once the peer is gone.
bool MisbehavingServer::ReadSome(Connection& connection)
{
    pollfd ready{connection.fd, POLLIN, 0};
    if (PollSockets(&ready, 1, 10) <= 0)
        return true;
    char buffer[64 * 1024];
    const auto got = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (got < 0 && WouldBlock())
        return true;
    if (got <= 0) {
        m_peerClosed = true;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_receivedMutex);
        // Once kMaxKept bytes are kept the length becomes 0 and nothing more is stored, while
        // m_receivedSize goes on counting.
        m_received.append(buffer, int(std::min<std::int64_t>(got, kMaxKept - m_received.size())));
        m_receivedSize += got;
    }
    // Body bytes come off the front and the rest may start the next request: with skip 100 and 150
    // bytes read, 100 are dropped and 50 go to pending.
    const size_t drop = std::min(connection.skip, size_t(got));
    connection.skip -= drop;
    if (connection.pending.size() < kMaxHead)
        connection.pending.append(buffer + drop, size_t(got) - drop);
    return true;
}

bool MisbehavingServer::ReadHead(Connection& connection)
{
    const auto deadline = std::chrono::steady_clock::now() + Scaled(kReadLimit);
    // The head stays in pending, so a ReadRequest step after a ReadHead step finds the same head
    // and returns from here at once.
    while (connection.pending.find("\r\n\r\n") == std::string::npos) {
        if (m_stop || std::chrono::steady_clock::now() >= deadline || connection.pending.size() >= kMaxHead ||
            !ReadSome(connection))
            return false;
    }
    return true;
}

// Takes the request out of the pending bytes, dropping its body as it comes.
bool MisbehavingServer::ReadRequest(Connection& connection)
{
    if (!ReadHead(connection))
        return false;
    const size_t headEnd = connection.pending.find("\r\n\r\n") + 4;
    std::string lower = connection.pending.substr(0, headEnd);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const size_t at = lower.find("\r\ncontent-length:");
    // 17 is the length of the searched text, CR LF included; strtoull skips the blanks after the
    // colon and stops at the line's end. Without the header the body length is 0.
    const size_t length = at == std::string::npos ? 0 : size_t(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
    const size_t have = connection.pending.size() - headEnd;
    // With a head of 100 bytes, a length of 50 and 180 bytes pending, have is 80: 150 are erased
    // and 30 stay for the next request.
    if (have >= length) {
        connection.pending.erase(0, headEnd + length);
        return true;
    }
    // Had only 20 of those 50 body bytes arrived, skip would be 30, and ReadSome counts it down.
    connection.skip = length - have;
    connection.pending.clear();
    const auto deadline = std::chrono::steady_clock::now() + Scaled(kReadLimit);
    while (connection.skip > 0) {
        if (m_stop || std::chrono::steady_clock::now() >= deadline || !ReadSome(connection))
            return false;
    }
    return true;
}

void MisbehavingServer::Serve(SocketHandle fd)
{
    Connection connection{fd, {}};
    // Never blocked in a call: a peer that reads nothing cannot hold up a stop
    // (a blocking send waits until all of it is buffered).
    bool open = SetBlocking(fd, false);
    for (const Step& step : m_script) {
        if (!open)
            break;
        switch (step.kind) {
        case Step::ReadHead: open = ReadHead(connection); break;
        case Step::ReadRequest: open = ReadRequest(connection); break;
        case Step::Send: open = SendAll(fd, step.bytes.data(), step.bytes.size()); break;
        case Step::ShutdownWrite: open = ShutdownSending(fd); break;
        case Step::Pause: open = Wait(step.ms); break;
        case Step::Close: open = false; break;
        case Step::Reset: {
            // Lingering switched on with a zero timeout makes the close below drop unsent data and
            // send an RST.
            const linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
            open = false;
            break;
        }
        case Step::Hang:
            while (open && !m_stop)
                open = ReadSome(connection);
            break;
        case Step::Stall:
            while (Wait(10)) {
            }
            open = false;
            break;
        case Step::Trickle:
            // The index wraps round: with three bytes, i = 4 sends the second one again.
            for (size_t i = 0; open && Wait(step.ms); ++i)
                open = SendAll(fd, &step.bytes[i % step.bytes.size()], 1);
            break;
        case Step::Flood:
            while (open && !m_stop)
                open = SendAll(fd, step.bytes.data(), step.bytes.size());
            break;
        case Step::Run:
            // The callback gets an ordinary blocking socket, with a receive timeout to bound its
            // reads.
            SetBlocking(fd, true);
            SetReceiveTimeout(fd, Scaled(10000));
            step.run(fd);
            break;
        }
    }
    // The worker owns fd and closes it here however the script ended, so a Run callback must leave
    // it open.
    CloseSocket(fd);
}

} // namespace zentorq::test
