#pragma once

#include <QByteArray>
#include <QDateTime>

#include <string_view>

namespace zentorq::storeservice {

// AWS Signature Version 4 as S3 browser-based POST uploads use it.
namespace SigV4 {

inline constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";

// HMAC chain "AWS4"+secret -> date (YYYYMMDD) -> region -> service -> "aws4_request".
QByteArray SigningKey(const QByteArray& secretKey, const QByteArray& date, const QByteArray& region,
                      const QByteArray& service = "s3");

// SigningKey for the s3 service, as each thread last derived it: the key
// changes once a day, and deriving it is four of a policy's five HMACs.
QByteArray CachedSigningKey(const QByteArray& secretKey, const QByteArray& date, const QByteArray& region);

// Equal bytes, compared in time that depends on the lengths only: for
// signatures and tokens a stranger sends.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Lower-case hex HMAC-SHA256 of stringToSign under signingKey.
QByteArray Signature(const QByteArray& signingKey, const QByteArray& stringToSign);

// YYYYMMDD/REGION/SERVICE/aws4_request: what a signature is good for.
QByteArray Scope(const QByteArray& date, const QByteArray& region, const QByteArray& service = "s3");

// ID/YYYYMMDD/REGION/s3/aws4_request: the key id and its scope.
QByteArray Credential(const QByteArray& accessKeyId, const QByteArray& date, const QByteArray& region);

// YYYYMMDD and YYYYMMDDTHHMMSSZ of a UTC time.
QByteArray DateStamp(const QDateTime& time);
QByteArray AmzDate(const QDateTime& time);

// What a POST policy grants: one key in one bucket, a size range, one credential.
struct PostPolicy {
    QDateTime expiration;
    QByteArray bucket;
    QByteArray key;
    qint64 maxSize = 0;
    QByteArray credential;
    QByteArray amzDate;
};

// The policy as compact JSON.
QByteArray PolicyDocument(const PostPolicy& policy);

// For a POST upload the string to sign is the base64 policy document itself.
QByteArray StringToSign(const QByteArray& policyDocument);

} // namespace SigV4
} // namespace zentorq::storeservice
