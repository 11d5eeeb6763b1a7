#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <vector>

class QTcpSocket;

namespace zentorq::test {

// A storage on 127.0.0.1 that takes any POST without checking a policy or an
// MD5, as S3 emulators do, and answers from a script (a 2xx with the file's ETag). It keeps what arrived of
// every request, so a test can tell whether a body was ever complete (its
// closing boundary received). Runs on the test's event loop.
class ScriptedStorage : public QObject {
public:
    struct Answer {
        enum class Kind { Respond, Close, Silent };
        Kind kind = Kind::Respond;
        int status = 204;
        QByteArray headers; // extra lines, each ending in \r\n
        QByteArray body;
        // >= 0: the Content-Length sent instead of the body's, the connection then left open.
        qint64 claimedLength = -1;
        // A 2xx to a whole body names the file part's MD5 as its ETag, as S3
        // does, unless the headers name one or this is off.
        bool namesEtag = true;
    };
    struct Request {
        QByteArray head;
        QByteArray body; // as far as it arrived
        bool complete = false;
    };

    // Past the script's end every request is answered 204.
    explicit ScriptedStorage(std::vector<Answer> script = {});

    QString Url() const;
    const std::vector<Request>& Requests() const { return m_requests; }
    int CompleteBodies() const;

    static Answer Status(int status, const char* code = nullptr, const QByteArray& headers = QByteArray());
    static Answer Close() { return Answer{Answer::Kind::Close, 0, {}, {}, -1}; }
    static Answer Silent() { return Answer{Answer::Kind::Silent, 0, {}, {}, -1}; }

private:
    void Read(QTcpSocket* socket);

    QTcpServer m_server;
    std::vector<Answer> m_script;
    std::size_t m_next = 0;
    std::vector<Request> m_requests;
};

} // namespace zentorq::test
