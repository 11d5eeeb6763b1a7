#pragma once

#include <QByteArray>
#include <QDateTime>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zentorq::storeservice {

// AWS Signature Version 4 as S3 browser-based POST uploads use it.
namespace SigV4 {

inline constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";

// The bytes of a QByteArray, without a copy.
inline std::string_view View(const QByteArray& bytes)
{
    return std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// An HMAC-SHA256, and so a signing key.
using Mac = std::array<unsigned char, 32>;
inline std::string_view View(const Mac& mac)
{
    return std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size());
}
Mac HmacSha256(std::string_view key, std::string_view message);

// HMAC chain "AWS4"+secret -> date (YYYYMMDD) -> region -> service -> "aws4_request".
Mac DeriveSigningKey(std::string_view secretKey, std::string_view date, std::string_view region,
                     std::string_view service = "s3");
QByteArray SigningKey(const QByteArray& secretKey, const QByteArray& date, const QByteArray& region,
                      const QByteArray& service = "s3");

// The s3 signing key as this thread last derived it: the key changes once a
// day, and deriving it is four of a policy's five HMACs.
Mac CachedSigningKey(std::string_view secretKey, std::string_view date, std::string_view region);

// Equal bytes, compared in time that depends on the lengths only: for
// signatures and tokens a stranger sends.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Lower-case hex of a MAC.
void AppendHex(std::string& out, const Mac& mac);

// Lower-case hex HMAC-SHA256 of stringToSign under signingKey.
void AppendSignature(std::string& out, const Mac& signingKey, std::string_view stringToSign);
QByteArray Signature(const QByteArray& signingKey, const QByteArray& stringToSign);

// YYYYMMDD/REGION/SERVICE/aws4_request: what a signature is good for.
void AppendScope(std::string& out, std::string_view date, std::string_view region, std::string_view service = "s3");
QByteArray Scope(const QByteArray& date, const QByteArray& region, const QByteArray& service = "s3");

// ID/YYYYMMDD/REGION/s3/aws4_request: the key id and its scope.
void AppendCredential(std::string& out, std::string_view accessKeyId, std::string_view date, std::string_view region);
QByteArray Credential(const QByteArray& accessKeyId, const QByteArray& date, const QByteArray& region);

// A UTC time in its calendar fields, to the millisecond.
struct UtcTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};
UtcTime UtcOf(std::int64_t msecsSinceEpoch);
UtcTime UtcOf(std::chrono::system_clock::time_point time);

// YYYYMMDD and YYYYMMDDTHHMMSSZ of a UTC time.
void AppendDateStamp(std::string& out, const UtcTime& time);
void AppendAmzDate(std::string& out, const UtcTime& time);
QByteArray DateStamp(const QDateTime& time);
QByteArray AmzDate(const QDateTime& time);

// What a POST policy grants: one key in one bucket, a size range, one credential.
struct PolicyGrant {
    UtcTime expiration;
    std::string_view bucket;
    std::string_view key;
    qint64 maxSize = 0;
    std::string_view credential;
    std::string_view amzDate;
};
struct PostPolicy {
    QDateTime expiration;
    QByteArray bucket;
    QByteArray key;
    qint64 maxSize = 0;
    QByteArray credential;
    QByteArray amzDate;
};

// The policy as compact JSON.
void AppendPolicyDocument(std::string& out, const PolicyGrant& policy);
QByteArray PolicyDocument(const PostPolicy& policy);

// For a POST upload the string to sign is the base64 policy document itself.
void AppendBase64(std::string& out, std::string_view bytes);
QByteArray StringToSign(const QByteArray& policyDocument);

} // namespace SigV4
} // namespace zentorq::storeservice
