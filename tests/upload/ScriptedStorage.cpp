#include "ScriptedStorage.h"

#include "support/MultipartBody.h"

#include <QCryptographicHash>
#include <QTcpSocket>

namespace zentorq::test {

namespace {

// A test's bodies are small; past this the fixture stops keeping bytes.
constexpr int kMaxKept = 64 << 20;

// The name must be given in lower case, as the line's own name is lowered before comparing. The
// first match wins, and an absent header gives an empty array.
QByteArray HeaderValue(const QByteArray& head, const QByteArray& name)
{
    for (const QByteArray& line : head.split('\n')) {
        const int colon = int(line.indexOf(':'));
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

} // namespace

ScriptedStorage::ScriptedStorage(std::vector<Answer> script) : m_script(std::move(script))
{
    // Port 0 lets the system choose a free port, which Url() reads back.
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            socket->setProperty("request", -1);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Read(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

QString ScriptedStorage::Url() const { return QStringLiteral("http://127.0.0.1:%1/bucket").arg(m_server.serverPort()); }

int ScriptedStorage::CompleteBodies() const
{
    int complete = 0;
    for (const Request& request : m_requests)
        complete += request.complete ? 1 : 0;
    return complete;
}

ScriptedStorage::Answer ScriptedStorage::Status(int status, const char* code, const QByteArray& headers)
{
    Answer answer;
    answer.status = status;
    answer.headers = headers;
    if (code)
        answer.body = QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>") + code +
                      "</Code><Message>scripted " + code + "</Message></Error>";
    return answer;
}

void ScriptedStorage::Read(QTcpSocket* socket)
{
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    int index = socket->property("request").toInt();
    if (index < 0) {
        const int end = int(buffer.indexOf("\r\n\r\n"));
        if (end < 0) {
            socket->setProperty("buffer", buffer);
            return;
        }
        m_requests.push_back(Request{buffer.left(end), QByteArray(), false});
        index = int(m_requests.size()) - 1;
        socket->setProperty("request", index);
        buffer = buffer.mid(end + 4);
    }
    Request& request = m_requests[std::size_t(index)];
    if (request.body.size() < kMaxKept)
        request.body += buffer;
    socket->setProperty("buffer", QByteArray());
    const qint64 length = HeaderValue(request.head, "content-length").toLongLong();
    if (request.body.size() < length)
        return;
    const QByteArray boundary = MultipartBoundary("Content-Type: " + HeaderValue(request.head, "content-type"));
    request.complete = !boundary.isEmpty() && request.body.endsWith("\r\n--" + boundary + "--\r\n");

    const Answer answer = m_next < m_script.size() ? m_script[m_next] : Answer();
    ++m_next;
    switch (answer.kind) {
    case Answer::Kind::Silent: return;
    case Answer::Kind::Close: socket->abort(); return;
    case Answer::Kind::Respond: break;
    }
    QByteArray headers = answer.headers;
    if (answer.namesEtag && request.complete && answer.status >= 200 && answer.status < 300 &&
        !headers.toLower().contains("etag:")) {
        const Multipart body = ParseMultipart(request.head, request.body);
        if (!body.parts.empty())
            headers += "ETag: \"" +
                       QCryptographicHash::hash(body.parts.back().second, QCryptographicHash::Md5).toHex() + "\"\r\n";
    }
    const qint64 answerLength = answer.claimedLength >= 0 ? answer.claimedLength : answer.body.size();
    socket->write("HTTP/1.1 " + QByteArray::number(answer.status) +
                  " Scripted\r\nContent-Length: " + QByteArray::number(answerLength) +
                  "\r\nContent-Type: application/xml\r\n" + headers + "Connection: close\r\n\r\n" + answer.body);
    if (answer.claimedLength < 0)
        socket->disconnectFromHost();
}

} // namespace zentorq::test
