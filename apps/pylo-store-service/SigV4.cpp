/*
 * Builds the pieces of an AWS Signature Version 4 form upload: the policy JSON, its base64 text,
 * the credential scope, the time stamps and the signature. The functions keep no state; the caller
 * passes PolicyDocument's result through StringToSign and signs that with a key from SigningKey,
 * made for the same day and region as the credential.
 */
#include "SigV4.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>

namespace zentorq::storeservice::SigV4 {

namespace {
QByteArray Hmac(const QByteArray& key, const QByteArray& message)
{
    // Qt takes the message first and the key second, and returns 32 raw bytes, which the key chain
    // needs; Signature turns its own result into hex.
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}
} // namespace

// Each HMAC result becomes the key of the next, so the order of date, region, service and
// terminator is part of the result, and a key fits one UTC day, region and service.
QByteArray SigningKey(const QByteArray& secretKey, const QByteArray& date, const QByteArray& region,
                      const QByteArray& service)
{
    const QByteArray dateKey = Hmac("AWS4" + secretKey, date);
    const QByteArray regionKey = Hmac(dateKey, region);
    const QByteArray serviceKey = Hmac(regionKey, service);
    return Hmac(serviceKey, "aws4_request");
}

QByteArray Signature(const QByteArray& signingKey, const QByteArray& stringToSign)
{
    return Hmac(signingKey, stringToSign).toHex();
}

QByteArray Credential(const QByteArray& accessKeyId, const QByteArray& date, const QByteArray& region)
{
    return accessKeyId + '/' + date + '/' + region + "/s3/aws4_request";
}

QByteArray DateStamp(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyyMMdd")).toLatin1();
}

QByteArray AmzDate(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
}

QByteArray PolicyDocument(const PostPolicy& policy)
{
    const QString expiration = policy.expiration.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
    const QJsonArray conditions{
        QJsonObject{{QStringLiteral("bucket"), QString::fromUtf8(policy.bucket)}},
        QJsonArray{QStringLiteral("eq"), QStringLiteral("$key"), QString::fromUtf8(policy.key)},
        QJsonArray{QStringLiteral("content-length-range"), 0, static_cast<double>(policy.maxSize)},
        QJsonObject{{QStringLiteral("x-amz-algorithm"), QString::fromLatin1(kAlgorithm)}},
        QJsonObject{{QStringLiteral("x-amz-credential"), QString::fromUtf8(policy.credential)}},
        QJsonObject{{QStringLiteral("x-amz-date"), QString::fromUtf8(policy.amzDate)}},
    };
    // Written by hand so "expiration" leads, as in S3's own examples; QJsonObject would sort it last.
    return "{\"expiration\":\"" + expiration.toLatin1() + "\",\"conditions\":"
        + QJsonDocument(conditions).toJson(QJsonDocument::Compact) + '}';
}

QByteArray StringToSign(const QByteArray& policyDocument)
{
    return policyDocument.toBase64();
}

} // namespace zentorq::storeservice::SigV4
