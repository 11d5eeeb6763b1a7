#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "support/TestTime.h"

#include <chrono>

namespace zentorq::test {

// What a signed HEAD or GET of one object got from the storage itself.
struct StoredObject {
    int status = 0;       // 0 without an answer
    QByteArray etag;      // unquoted
    qint64 size = -1;     // Content-Length of a HEAD, bytes of a GET
    QByteArray md5;       // hex MD5 of the bytes a GET got
    QByteArray body;      // a GET's bytes, kept up to the limit asked for
    QByteArray modified;  // Last-Modified
    QByteArray requestId; // x-amz-request-id
    QString error;        // why there was no answer
};

// An S3-compatible storage the programs are tested against (s3rver, Ceph RGW):
// its credentials, and signed requests of the service layer's own signing
// code, so a test asks the storage what it holds rather than taking the
// service's word for it. Every request is bounded (connect and each read).
class StoragePeer {
public:
    virtual ~StoragePeer() = default;

    // False, with a test failure saying why, when it does not come up.
    virtual bool Start() = 0;
    // Browser-based POST uploads it stored so far, from its own log.
    virtual int StoredUploads() = 0;
    virtual QByteArray Log() = 0;
    // Sends a request of its own and waits until the storage has logged it,
    // so that what it had answered before is in its log too; false (with a
    // test failure) when the line does not come within the bound.
    bool LogCaughtUp();

    QString Endpoint() const { return m_endpoint; }
    QByteArray Bucket() const { return m_bucket; }
    QByteArray AccessKeyId() const { return m_accessKeyId; }
    QByteArray SecretKey() const { return m_secretKey; }
    QByteArray Region() const { return m_region; }

    // pylo-store-service's options for this storage, the secret in secretFile.
    QStringList ServiceArguments(const QString& secretFile) const;

    StoredObject Head(const QString& key, const QByteArray& secretKey = {}) const;
    // The bytes' MD5 always; the bytes themselves up to keepBytes.
    StoredObject Get(const QString& key, qint64 keepBytes = 0) const;
    // Every key in the bucket with its ETag, page after page; false when a page failed.
    bool List(QList<QPair<QString, QByteArray>>* objects, QString* error) const;

    std::chrono::milliseconds requestLimit = Scaled(std::chrono::seconds(20));

protected:
    QString m_endpoint; // http://127.0.0.1:PORT
    QByteArray m_bucket;
    QByteArray m_accessKeyId;
    QByteArray m_secretKey;
    QByteArray m_region = "us-east-1";

private:
    StoredObject Send(const char* method, const std::string& target, const QByteArray& secretKey,
                      qint64 keepBytes) const;
};

} // namespace zentorq::test
