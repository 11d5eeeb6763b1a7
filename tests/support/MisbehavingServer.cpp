#include "support/MisbehavingServer.h"

#include "support/Sockets.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace zentorq::test {

MisbehavingServer::MisbehavingServer(Script script, Read read) : m_script(std::move(script)), m_read(read)
{
    m_listen = OpenStreamSocket();
    m_port = BindLoopback(m_listen);
    if (m_port == 0 || ::listen(m_listen, 16) != 0) {
        if (m_listen != kNoSocket)
            CloseSocket(m_listen);
        throw std::runtime_error("no loopback listener");
    }
    m_acceptor = std::thread([this] { Accept(); });
}

MisbehavingServer::~MisbehavingServer()
{
    m_stop = true;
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

void MisbehavingServer::Accept()
{
    while (!m_stop) {
        pollfd ready{m_listen, POLLIN, 0};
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
        const auto sent = ::send(fd, data, static_cast<int>(std::min<size_t>(size, 1 << 20)), kNoSignal);
        if (sent <= 0)
            return false;
        data += sent;
        size -= size_t(sent);
    }
    return size == 0;
}

// Reads the request head, and with Read::Request its Content-Length body too.
bool MisbehavingServer::ReadRequest(SocketHandle fd)
{
    std::string received;
    size_t wanted = std::string::npos;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_stop && std::chrono::steady_clock::now() < deadline) {
        const size_t head = received.find("\r\n\r\n");
        if (head != std::string::npos && wanted == std::string::npos) {
            if (m_read == Read::HeadOnly)
                return true;
            std::string lower = received.substr(0, head);
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            const size_t at = lower.find("\r\ncontent-length:");
            wanted = head + 4 + (at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17)));
        }
        if (received.size() >= wanted)
            return true;
        pollfd ready{fd, POLLIN, 0};
        if (PollSockets(&ready, 1, 10) <= 0)
            continue;
        char buffer[4096];
        const auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        received.append(buffer, size_t(got));
    }
    return false;
}

void MisbehavingServer::Serve(SocketHandle fd)
{
    bool open = ReadRequest(fd);
    for (const Step& step : m_script) {
        if (!open)
            break;
        switch (step.kind) {
        case Step::Send: open = SendAll(fd, step.bytes.data(), step.bytes.size()); break;
        case Step::Close: open = false; break;
        case Step::Reset: {
            const linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
            open = false;
            break;
        }
        case Step::Hang:
            // Reads and drops whatever comes, until the peer goes or the server stops.
            while (open && !m_stop) {
                pollfd ready{fd, POLLIN, 0};
                char buffer[4096];
                if (PollSockets(&ready, 1, 10) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0)
                    open = false;
            }
            break;
        case Step::Trickle:
            for (size_t i = 0; open && Wait(step.ms); ++i)
                open = SendAll(fd, &step.bytes[i % step.bytes.size()], 1);
            break;
        case Step::Flood:
            while (open && !m_stop)
                open = SendAll(fd, step.bytes.data(), step.bytes.size());
            break;
        }
    }
    CloseSocket(fd);
}

} // namespace zentorq::test
