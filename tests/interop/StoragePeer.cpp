/*
 * Lets a test ask an S3-compatible storage directly what it holds. Head, Get and List build a
 * path-style target and hand it to Send, which signs it, runs it over httplib and turns the answer
 * or the failure into a StoredObject. List repeats this page by page and parses the XML.
 * LogCaughtUp uses a Head of a key that does not exist as a mark in the storage's log. The
 * endpoint, bucket and credentials have to be set before a request is made, since Send reads them
 * anew each time.
 */
#include "StoragePeer.h"

#include "PyloStoreService/RequestSignature.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QTest>
#include <QUrl>
#include <QUuid>
#include <QXmlStreamReader>

namespace zentorq::test {

using storeservice::PolicyCheckSettings;
using storeservice::SignedRequest;
using storeservice::SignRequest;
using storeservice::SigV4Request::UriEncode;

namespace {

// Sent as max-keys, the most keys asked for in one page.
constexpr int kPageSize = 1000;
// Bounds List: at 1000 keys a page, it gives up after 1000000 keys.
constexpr int kMaxPages = 1000;
constexpr int kLogLimitMs = 10000;

// Strips the quotes only when both are there, so "abc" in quotes becomes abc and an unquoted value
// passes unchanged. The size check covers a lone quote, which both starts and ends with one.
QByteArray Unquoted(QByteArray etag)
{
    if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith('"'))
        etag = etag.mid(1, etag.size() - 2);
    return etag;
}

} // namespace

QStringList StoragePeer::ServiceArguments(const QString& secretFile) const
{
    return {QStringLiteral("--storage-endpoint"), m_endpoint,
            QStringLiteral("--bucket"),           QString::fromUtf8(m_bucket),
            QStringLiteral("--access-key-id"),    QString::fromUtf8(m_accessKeyId),
            QStringLiteral("--region"),           QString::fromUtf8(m_region),
            QStringLiteral("--secret-key-file"),  secretFile};
}

// Every request goes through here. A failure to sign or connect returns with error set, status 0
// and size -1; an HTTP error status is an answer, so it is left to the caller and error stays
// empty.
StoredObject StoragePeer::Send(const char* method, const std::string& target, const QByteArray& secretKey,
                               qint64 keepBytes) const
{
    const QUrl url(m_endpoint);
    // The Host header is part of what is signed and is sent in this same form, port included. The
    // endpoint must name its port, because QUrl::port() gives -1 without one.
    const std::string host = url.host().toStdString() + ':' + std::to_string(url.port());
    SignedRequest request{method, target, {{"Host", host}}};
    // An empty secretKey means the peer's own; a test passes another one to sign with a key the
    // storage does not know.
    const PolicyCheckSettings credentials{
        m_bucket, m_accessKeyId, m_region, secretKey.isEmpty() ? m_secretKey : secretKey, 0, {}};
    StoredObject object;
    // Signing has to come before the headers are copied to httplib, so that the copy includes what
    // signing put there. SigV4 signatures carry the time, hence the current UTC clock.
    if (!SignRequest(request, credentials, QDateTime::currentDateTimeUtc())) {
        object.error = QStringLiteral("cannot sign");
        return object;
    }
    httplib::Client client(url.host().toStdString(), url.port());
    client.set_connection_timeout(requestLimit);
    client.set_read_timeout(requestLimit);
    httplib::Headers headers;
    for (const auto& [name, value] : request.headers)
        headers.emplace(name, value);

    QCryptographicHash md5(QCryptographicHash::Md5);
    qint64 received = 0;
    httplib::Result result =
        std::string(method) == "HEAD"
            ? client.Head(target.c_str(), headers)
            : client.Get(target.c_str(), headers, [&](const char* data, size_t length) {
                  // Every chunk is hashed and counted, but only the first keepBytes bytes are
                  // stored. With keepBytes 10 and 8 bytes held, a chunk of 5 adds min(5, 2) = 2.
                  // Returning true tells httplib to go on; false would cancel the transfer.
                  md5.addData(data, int(length));
                  if (object.body.size() < keepBytes)
                      object.body.append(data, int(std::min<qint64>(qint64(length), keepBytes - object.body.size())));
                  received += qint64(length);
                  return true;
              });
    if (!result) {
        object.error = QString::fromStdString(httplib::to_string(result.error()));
        return object;
    }
    object.status = result->status;
    object.etag = Unquoted(QByteArray::fromStdString(result->get_header_value("ETag")));
    object.modified = QByteArray::fromStdString(result->get_header_value("Last-Modified"));
    object.requestId = QByteArray::fromStdString(result->get_header_value("x-amz-request-id"));
    if (std::string(method) == "HEAD") {
        // Without the header the size is -1, which keeps "unknown" apart from an empty object's 0.
        object.size = result->has_header("Content-Length")
                          ? QByteArray::fromStdString(result->get_header_value("Content-Length")).toLongLong()
                          : -1;
    } else {
        // Counts what arrived; body.size() would stop at keepBytes.
        object.size = received;
        object.md5 = md5.result().toHex();
        // An error answer's text is kept for the message.
        if (result->status >= 300 && object.body.isEmpty())
            object.body = QByteArray::fromStdString(result->body);
    }
    return object;
}

// Both peers log a line a request, with its path: a HEAD of a key no one
// else uses is told apart from every other.
bool StoragePeer::LogCaughtUp()
{
    // A new UUID for each call, so a marker logged by an earlier call cannot satisfy this one.
    const QString key = QStringLiteral("objects/log-marker-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const StoredObject marker = Head(key);
    // 404 is the expected answer, as nothing is stored under the marker. Any other status, 0
    // included, means the request did not go as planned, so waiting for its line would prove
    // nothing.
    if (marker.status != 404) {
        ADD_FAILURE() << "the log marker got " << marker.status << ' ' << marker.error.toStdString();
        return false;
    }
    // qWaitFor processes Qt events between its polls, and the log is fetched again on each one.
    if (QTest::qWaitFor([&] { return Log().contains(key.toUtf8()); }, Scaled(kLogLimitMs)))
        return true;
    ADD_FAILURE() << "the storage did not log " << key.toStdString() << ": " << Log().right(4000).toStdString();
    return false;
}

StoredObject StoragePeer::Head(const QString& key, const QByteArray& secretKey) const
{
    return Send("HEAD", '/' + m_bucket.toStdString() + '/' + UriEncode(key.toStdString(), false), secretKey, 0);
}

StoredObject StoragePeer::Get(const QString& key, qint64 keepBytes) const
{
    return Send("GET", '/' + m_bucket.toStdString() + '/' + UriEncode(key.toStdString(), false), {}, keepBytes);
}

// Clears objects first and appends page by page, so after a false return it may hold the pages
// read before the failure. With 2500 keys the pages bring 1000, 1000 and 500, and the third ends
// the loop by not being truncated.
bool StoragePeer::List(QList<QPair<QString, QByteArray>>* objects, QString* error) const
{
    objects->clear();
    QString marker;
    for (int page = 0; page < kMaxPages; ++page) {
        std::string target = '/' + m_bucket.toStdString() + "?max-keys=" + std::to_string(kPageSize);
        // The marker is a query value, where SigV4 wants a slash percent-encoded too, unlike in
        // the path of Head and Get.
        if (!marker.isEmpty())
            target += "&marker=" + UriEncode(marker.toStdString(), true);
        // Keeps up to 67108864 bytes of the page. A longer one would be cut and then fail as
        // unreadable XML.
        const StoredObject answer = Send("GET", target, {}, 64 << 20);
        if (answer.status != 200) {
            *error = QStringLiteral("listing answered %1: %2 %3")
                         .arg(answer.status)
                         .arg(answer.error, QString::fromUtf8(answer.body.left(500)));
            return false;
        }
        QXmlStreamReader xml(answer.body);
        bool truncated = false;
        // Holds the latest Key until its ETag arrives; this relies on Key coming before ETag
        // within an entry.
        QString key;
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            if (xml.name() == QLatin1String("IsTruncated"))
                truncated = xml.readElementText() == QLatin1String("true");
            else if (xml.name() == QLatin1String("Key"))
                key = xml.readElementText();
            else if (xml.name() == QLatin1String("ETag"))
                objects->append({key, Unquoted(xml.readElementText().toUtf8())});
        }
        if (xml.hasError()) {
            *error = QStringLiteral("unreadable listing: ") + xml.errorString();
            return false;
        }
        if (!truncated)
            return true;
        // The next page is asked for by the last key seen. If that key is still the old marker,
        // the page added nothing and the same request would repeat until the page limit.
        if (objects->isEmpty() || objects->last().first == marker) {
            *error = QStringLiteral("a truncated listing that does not move on");
            return false;
        }
        marker = objects->last().first;
    }
    *error = QStringLiteral("more than %1 pages").arg(kMaxPages);
    return false;
}

} // namespace zentorq::test
