// Heap bytes per request in flight: 10,000 requests open at once through
// PyloStoreClient against the same through a bare QNetworkAccessManager.
// The server accepts connections in the kernel only and never answers, so every
// request stays in flight and no server allocation lands in this process.
//
//   zentorq-bench-memory [--requests N]

#include "BenchSupport.h"

#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/UserService.h"
#include "ZentOrqStoreService/PyloStoreClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace zentorq;
using namespace zentorq::bench;

namespace {

double HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd);
}

// Lets Qt's queued work (and its HTTP thread) settle.
void Settle(int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

std::wstring Md5(int i)
{
    char text[40];
    std::snprintf(text, sizeof text, "%032x", i * 2654435761u);
    return QString::fromLatin1(text).toStdWString();
}

enum class Endpoint { ObjectKey, Policy };

// Bytes per in-flight request of the library.
double Library(Endpoint endpoint, int count)
{
    auto client = std::make_unique<PyloStoreClient>();
    std::vector<std::unique_ptr<CustomReplyBase>> replies;
    replies.reserve(std::size_t(count));
    Settle(50);
    const double before = HeapInUse();
    for (int i = 0; i < count; ++i) {
        if (endpoint == Endpoint::ObjectKey)
            replies.emplace_back(client->GetObjectKey(Md5(i)));
        else
            replies.emplace_back(client->GetUploadPolicy(Md5(i), L"drawing-" + std::to_wstring(i) + L".dwg"));
    }
    Settle(300);
    const double after = HeapInUse();
    replies.clear(); // aborts each request
    Settle(50);
    client.reset();
    Settle(50);
    return (after - before) / count;
}

// Bytes per in-flight request of the bare loop: same URL, headers and body.
double Bare(const QString& base, Endpoint endpoint, int count)
{
    auto manager = std::make_unique<QNetworkAccessManager>();
    std::vector<QNetworkReply*> replies;
    replies.reserve(std::size_t(count));
    Settle(50);
    const double before = HeapInUse();
    for (int i = 0; i < count; ++i) {
        const QString md5 = QString::fromStdWString(Md5(i));
        if (endpoint == Endpoint::ObjectKey) {
            QNetworkRequest request(QUrl(base + QStringLiteral("/stores/object_key?md5=") +
                                             QString::fromLatin1(QUrl::toPercentEncoding(md5)),
                                         QUrl::TolerantMode));
            request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArray(kToken));
            replies.push_back(manager->get(request));
        } else {
            QNetworkRequest request(QUrl(base + QStringLiteral("/stores/post_policy"), QUrl::TolerantMode));
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
            request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArray(kToken));
            const QJsonObject body{{QStringLiteral("md5"), md5},
                                   {QStringLiteral("name"), QStringLiteral("drawing-%1.dwg").arg(i)}};
            replies.push_back(manager->post(request, QJsonDocument(body).toJson()));
        }
    }
    Settle(300);
    const double after = HeapInUse();
    for (QNetworkReply* reply : replies) {
        reply->abort();
        reply->deleteLater();
    }
    Settle(50);
    manager.reset();
    Settle(50);
    return (after - before) / count;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int requests = 10000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc)
            requests = std::max(1, std::atoi(argv[++i]));
    }
    DiscardLogs();
    CustomReplyBase::SetDefaultTimeout(600000); // nothing may time out while measured

    // A listener that is never accepted from: the kernel completes the
    // connections and keeps what is sent, no answer ever comes.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 1024) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listener");
        return 1;
    }
    const QString base = QStringLiteral("http://127.0.0.1:%1/api").arg(ntohs(address.sin_port));
    EnvService::SetPyloApiEndPoint(base.toStdWString());
    UserService::SignIn(QString::fromLatin1(kUserId).toStdWString(), QString::fromLatin1(kToken).toStdWString());

    MarkdownTable table({"request", "in flight", "bytes per request (library)", "bytes per request (bare)",
                         "difference", "target (≤ 2,048 B more)"});
    for (const Endpoint e : {Endpoint::ObjectKey, Endpoint::Policy}) {
        Library(e, 200); // first use: plugins, the HTTP thread, lazy statics
        Bare(base, e, 200);
        std::vector<double> lib, raw;
        for (int round = 0; round < 3; ++round) {
            raw.push_back(Bare(base, e, requests));
            lib.push_back(Library(e, requests));
        }
        const double l = Median(lib), r = Median(raw);
        table.Add({e == Endpoint::ObjectKey ? "`GET /stores/object_key`" : "`POST /stores/post_policy`",
                   Grouped(requests), Grouped(l), Grouped(r), Grouped(l - r), Verdict(l - r <= 2048)});
    }
    close(listener);
    std::printf("### Memory: heap bytes per request in flight (`mallinfo2`, median of 3 rounds)\n\n%s\n",
                table.Text().c_str());
    return 0;
}
