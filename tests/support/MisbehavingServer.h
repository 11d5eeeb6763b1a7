#pragma once

#include "support/SocketHandle.h"

#include <QString>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentorq::test {

// One thing the server does on a connection, in script order.
struct Step {
    enum Kind { Send, Close, Reset, Hang, Trickle, Flood };
    Kind kind;
    std::string bytes; // Send: sent at once; Trickle: a byte at a time, round and round; Flood: whole, over and over
    int ms = 0;        // Trickle: the pause after each byte
};
using Script = std::vector<Step>;

inline Step Send(std::string bytes) { return {Step::Send, std::move(bytes)}; }
inline Step Close() { return {Step::Close, {}}; }
// Closes with an RST instead of a FIN.
inline Step Reset() { return {Step::Reset, {}}; }
// Keeps the connection open and silent until the server stops.
inline Step Hang() { return {Step::Hang, {}}; }
// Sends bytes one at a time, ms apart, until the peer goes or the server stops.
inline Step Trickle(std::string bytes, int ms) { return {Step::Trickle, std::move(bytes), ms}; }
// Sends bytes over and over, as fast as the peer takes them, until it goes or the server stops.
inline Step Flood(std::string bytes) { return {Step::Flood, std::move(bytes)}; }

// A TCP server on 127.0.0.1 and an ephemeral port that plays a script on every
// connection, byte for byte, from threads of its own: it serves the blocking
// requests, which hold the calling thread, as well as the asynchronous ones.
class MisbehavingServer {
public:
    enum class Read { Request, HeadOnly };

    explicit MisbehavingServer(Script script, Read read = Read::Request);
    ~MisbehavingServer();
    MisbehavingServer(const MisbehavingServer&) = delete;
    MisbehavingServer& operator=(const MisbehavingServer&) = delete;

    int Port() const { return m_port; }
    // http://127.0.0.1:<port> followed by path.
    QString Url(const QString& path = QString()) const;
    int Connections() const { return m_connections; }

private:
    void Accept();
    void Serve(SocketHandle fd);
    bool ReadRequest(SocketHandle fd);
    bool SendAll(SocketHandle fd, const char* data, size_t size);
    bool Wait(int ms);

    Script m_script;
    Read m_read;
    SocketHandle m_listen{};
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::thread m_acceptor;
};

} // namespace zentorq::test
