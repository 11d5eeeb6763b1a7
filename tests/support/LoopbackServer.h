#pragma once

#include <httplib.h>

#include <QString>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentorq::test {

// What the server saw of one request.
struct RecordedRequest {
    std::string method;
    std::string path;   // decoded
    std::string target; // as sent, query included
    httplib::Params params;
    httplib::Headers headers;
    std::string body;

    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

// A real HTTP server on 127.0.0.1 and an ephemeral port, in a thread of the
// test process. Every request is recorded and answered by `respond`.
class LoopbackServer {
public:
    using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit LoopbackServer(Responder respond = nullptr);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    void SetResponder(Responder respond);
    // Answers every request with this status and JSON body.
    void AnswerJson(const std::string& body, int status = 200);

    int Port() const { return m_port; }
    // http://127.0.0.1:<port> followed by path.
    QString Url(const QString& path = QString()) const;
    std::vector<RecordedRequest> Requests() const;

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    Responder m_respond;
    std::vector<RecordedRequest> m_requests;
};

// A JSON response envelope.
std::string Envelope(const std::string& code, const std::string& message, const std::string& dataJson);

// A port on 127.0.0.1 that nothing listens on, reserved until the process ends.
int ClosedPort();

} // namespace zentorq::test
