#pragma once

#include "support/SocketHandle.h"

#include <QString>

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentorq::test {

// One thing the server does on a connection, in script order. A step that
// finds the connection gone ends the script; the server then closes it.
struct Step {
    enum Kind { ReadHead, ReadRequest, Send, ShutdownWrite, Pause, Close, Reset, Hang, Stall, Trickle, Flood, Run };
    Kind kind;
    std::string bytes; // Send: sent at once; Trickle: a byte at a time, round and round; Flood: whole, over and over
    int ms = 0;        // Trickle: the pause after each byte; Pause: the pause
    std::function<void(SocketHandle)> run = {};
};
using Script = std::vector<Step>;

// Reads until a request's head is in (10 s at most).
inline Step ReadHead() { return {Step::ReadHead, {}}; }
// Reads a request's head and its Content-Length body (10 s at most).
inline Step ReadRequest() { return {Step::ReadRequest, {}}; }
inline Step Send(std::string bytes) { return {Step::Send, std::move(bytes)}; }
// Half-closes: a FIN, while the server may still read.
inline Step ShutdownWrite() { return {Step::ShutdownWrite, {}}; }
// Does nothing for ms, reading nothing either.
inline Step Pause(int ms) { return {Step::Pause, {}, ms}; }
inline Step Close() { return {Step::Close, {}}; }
// Closes with an RST instead of a FIN.
inline Step Reset() { return {Step::Reset, {}}; }
// Keeps the connection open and silent, reading whatever comes, until the
// peer goes or the server stops.
inline Step Hang() { return {Step::Hang, {}}; }
// Keeps the connection open and reads nothing, so a sender stalls, until the server stops.
inline Step Stall() { return {Step::Stall, {}}; }
// Sends bytes one at a time, ms apart, until the peer goes or the server stops.
inline Step Trickle(std::string bytes, int ms) { return {Step::Trickle, std::move(bytes), ms}; }
// Sends bytes over and over, as fast as the peer takes them, until it goes or the server stops.
inline Step Flood(std::string bytes) { return {Step::Flood, std::move(bytes)}; }
// Hands the connection to run (a TLS handshake, say), whose reads give up after 10 s.
inline Step Run(std::function<void(SocketHandle)> run) { return {Step::Run, {}, 0, std::move(run)}; }

// A TCP server on 127.0.0.1 and an ephemeral port that plays a script on every
// connection, byte for byte, from threads of its own: it serves the blocking
// requests, which hold the calling thread, as well as the asynchronous ones.
// It keeps what its steps read, of every connection in the order read.
class MisbehavingServer {
public:
    explicit MisbehavingServer(Script script);
    ~MisbehavingServer();
    MisbehavingServer(const MisbehavingServer&) = delete;
    MisbehavingServer& operator=(const MisbehavingServer&) = delete;

    int Port() const { return m_port; }
    // http://127.0.0.1:<port> followed by path.
    QString Url(const QString& path = QString()) const;
    int Connections() const { return m_connections; }

    // What was read, the first kMaxKept bytes of it; Head() up to the first
    // blank line, Body() what follows it.
    QByteArray Received() const;
    QByteArray Head() const;
    QByteArray Body() const;
    // Every byte read, kept or not.
    std::int64_t ReceivedSize() const;
    // Whether a step saw a peer close (or reset) its connection.
    bool PeerClosed() const { return m_peerClosed; }

    static constexpr int kMaxKept = 64 << 20;

private:
    struct Connection;

    void Accept();
    void Serve(SocketHandle fd);
    bool ReadSome(Connection& connection);
    bool ReadHead(Connection& connection);
    bool ReadRequest(Connection& connection);
    bool SendAll(SocketHandle fd, const char* data, size_t size);
    bool Wait(int ms);

    Script m_script;
    SocketHandle m_listen{};
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_peerClosed{false};
    mutable std::mutex m_receivedMutex;
    QByteArray m_received;
    std::int64_t m_receivedSize = 0;
    std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::thread m_acceptor;
};

} // namespace zentorq::test
