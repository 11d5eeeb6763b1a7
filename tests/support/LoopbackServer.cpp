#include "support/LoopbackServer.h"

#include "support/Sockets.h"

#include <QTcpServer>

namespace zentorq::test {

std::string RecordedRequest::Header(const std::string& name) const
{
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

LoopbackServer::LoopbackServer(Responder respond) : m_respond(std::move(respond))
{
    m_server.set_tcp_nodelay(true);
    m_server.set_keep_alive_max_count(1000);
    const auto record = [this](const httplib::Request& req, httplib::Response& res) {
        Responder respond;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back({req.method, req.path, req.target, req.params, req.headers, req.body});
            respond = m_respond;
        }
        if (respond)
            respond(req, res);
        else
            res.status = 404;
    };
    m_server.Get(".*", record);
    m_server.Post(".*", record);
    m_server.Put(".*", record);
    m_server.Delete(".*", record);
    m_server.Patch(".*", record);
    socket_t listening = INVALID_SOCKET;
    m_server.set_socket_options([&listening](socket_t sock) {
        httplib::default_socket_options(sock);
        listening = sock;
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    // cpp-httplib listens with a backlog of 5: a burst of connects would wait
    // for SYN retransmits. Listening again only raises the backlog.
    if (listening != INVALID_SOCKET)
        ::listen(listening, SOMAXCONN);
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer()
{
    m_server.stop();
    m_thread.join();
}

void LoopbackServer::SetResponder(Responder respond)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_respond = std::move(respond);
}

void LoopbackServer::AnswerJson(const std::string& body, int status)
{
    SetResponder([body, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
    });
}

QString LoopbackServer::Url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port) + path;
}

std::vector<RecordedRequest> LoopbackServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::string Envelope(const std::string& code, const std::string& message, const std::string& dataJson)
{
    return "{\"code\":\"" + code + "\",\"message\":\"" + message + "\",\"data\":" + dataJson + "}";
}

int ClosedPort()
{
    // Bound but never listening, and kept so for the rest of the process:
    // connections are refused, and no other server (of this test or of one
    // running beside it) can be handed the port meanwhile.
    const SocketHandle socket = OpenStreamSocket();
    const int port = BindLoopback(socket);
    if (port == 0 && socket != kNoSocket)
        CloseSocket(socket);
    return port;
}

} // namespace zentorq::test
