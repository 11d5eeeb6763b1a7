#include "PyloStoreService/SigV4.h"

#include "PyloStoreService/JsonString.h"

#include <QMessageAuthenticationCode>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace zentorq::storeservice::SigV4 {

namespace {
QByteArray Hmac(const QByteArray& key, const QByteArray& message)
{
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}
} // namespace

QByteArray SigningKey(const QByteArray& secretKey, const QByteArray& date, const QByteArray& region,
                      const QByteArray& service)
{
    const QByteArray dateKey = Hmac("AWS4" + secretKey, date);
    const QByteArray regionKey = Hmac(dateKey, region);
    const QByteArray serviceKey = Hmac(regionKey, service);
    return Hmac(serviceKey, "aws4_request");
}

bool ConstantTimeEqual(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

QByteArray CachedSigningKey(const QByteArray& secretKey, const QByteArray& date, const QByteArray& region)
{
    struct Derived {
        QByteArray secret, date, region, key;
    };
    thread_local Derived last;
    if (last.key.isEmpty() || last.date != date || last.region != region || last.secret != secretKey)
        last = Derived{secretKey, date, region, SigningKey(secretKey, date, region)};
    return last.key;
}

QByteArray Signature(const QByteArray& signingKey, const QByteArray& stringToSign)
{
    return Hmac(signingKey, stringToSign).toHex();
}

QByteArray Scope(const QByteArray& date, const QByteArray& region, const QByteArray& service)
{
    return date + '/' + region + '/' + service + "/aws4_request";
}

QByteArray Credential(const QByteArray& accessKeyId, const QByteArray& date, const QByteArray& region)
{
    return accessKeyId + '/' + Scope(date, region);
}

namespace {

// Formatted from the numbers: QDateTime::toString goes through the system
// locale, whose first use races between threads (concurrent policies came out
// with an empty date).
QByteArray UtcText(const QDateTime& time, const char* format)
{
    const QDateTime utc = time.toUTC();
    const QDate date = utc.date();
    const QTime clock = utc.time();
    char text[40];
    const int length = std::snprintf(text, sizeof text, format, date.year(), date.month(), date.day(), clock.hour(),
                                     clock.minute(), clock.second(), clock.msec());
    return length > 0 ? QByteArray(text, std::min<int>(length, sizeof text - 1)) : QByteArray();
}

} // namespace

QByteArray DateStamp(const QDateTime& time) { return UtcText(time, "%04d%02d%02d"); }

QByteArray AmzDate(const QDateTime& time) { return UtcText(time, "%04d%02d%02dT%02d%02d%02dZ"); }

QByteArray PolicyDocument(const PostPolicy& policy)
{
    // As text, "expiration" first as in S3's own examples, in the bytes Qt's compact JSON would write.
    auto quoted = [](const QByteArray& text) {
        return JsonString(std::string_view(text.constData(), static_cast<size_t>(text.size())));
    };
    std::string document = "{\"expiration\":\"";
    document += UtcText(policy.expiration, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ").constData();
    document += "\",\"conditions\":[{\"bucket\":" + quoted(policy.bucket) + "},[\"eq\",\"$key\"," + quoted(policy.key) +
                "],[\"content-length-range\",0," + std::to_string(policy.maxSize) +
                "],{\"x-amz-algorithm\":" + quoted(kAlgorithm) +
                "},{\"x-amz-credential\":" + quoted(policy.credential) + "},{\"x-amz-date\":" + quoted(policy.amzDate) +
                "}]}";
    return QByteArray(document.data(), static_cast<int>(document.size()));
}

QByteArray StringToSign(const QByteArray& policyDocument) { return policyDocument.toBase64(); }

} // namespace zentorq::storeservice::SigV4
