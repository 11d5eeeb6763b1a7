/*
 * Builds the parts of an AWS Signature Version 4 POST policy: dates, credential scope, policy
 * document, its base64 form and the HMAC-SHA256 signature. A time goes through UtcOf into the date
 * and document writers; the document is then base64-encoded and signed with a key derived from
 * secret, date, region and service. The functions taking QByteArray or QDateTime wrap the ones
 * working on std::string and views, so both give the same bytes. The HMAC context, the last
 * signing key and the last converted seconds are kept per thread and need no lock. The date in the
 * credential must be the one the signing key was derived with, or the signature won't verify.
 */
#include "PyloStoreService/SigV4.h"

#include "PyloStoreService/JsonString.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <limits>

namespace zentorq::storeservice::SigV4 {

namespace {

QByteArray Bytes(const std::string& text) { return QByteArray(text.data(), static_cast<int>(text.size())); }

// The raw bytes of the MAC, not hex: a signing key is passed on in this form.
QByteArray Bytes(const Mac& mac) { return QByteArray(reinterpret_cast<const char*>(mac.data()), int(mac.size())); }

// value in decimal, at least width digits, as printf's %0<width>d writes it.
void AppendNumber(std::string& out, long long value, int width)
{
    // Written backwards into a buffer and appended at once.
    char text[48];
    char* at = text + sizeof text;
    const bool negative = value < 0;
    // Negated as unsigned, because the most negative long long has no positive counterpart and
    // negating it as signed would overflow.
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
        *--at = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    // The sign takes one place of the width, as in printf: -5 at width 4 gives "-005".
    if (negative)
        --width;
    // Widths here are a few digits; more than the buffer holds would be a caller's mistake.
    const long long digits = text + sizeof text - at;
    // The cap of 47 leaves one byte of the 48 for the sign. A number already as long as the width
    // gets no zeros and is never cut.
    for (long long pad = std::min<long long>(width, sizeof text - 1) - digits; pad > 0; --pad)
        *--at = '0';
    if (negative)
        *--at = '-';
    out.append(at, static_cast<size_t>(text + sizeof text - at));
}

// With an empty separator the epoch's day comes out as "19700101", with "-" as "1970-01-01".
void AppendDate(std::string& out, const UtcTime& time, const char* separator)
{
    AppendNumber(out, time.year, 4);
    out += separator;
    AppendNumber(out, time.month, 2);
    out += separator;
    AppendNumber(out, time.day, 2);
}

} // namespace

// Uses the thread's context, rekeyed only when the key differs from the last call's. If the
// context couldn't be built or a step fails, the one-shot HMAC() computes the result instead.
Mac HmacSha256(std::string_view key, std::string_view message)
{
    // A context a thread, set to SHA-256 once: the one-shot HMAC() looks the
    // algorithms up and builds a context on every call (2.6 against 1.1 µs
    // for a policy here).
    struct Context {
        EVP_MAC_CTX* mac = nullptr;
        Context()
        {
            EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
            mac = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
            // The context holds its own reference to the algorithm, so this one can be released at
            // once; freeing null does nothing.
            EVP_MAC_free(hmac);
            char digest[] = "SHA256";
            const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                         OSSL_PARAM_construct_end()};
            // A context without its digest is unusable; null sends each call on this thread to the
            // one-shot path.
            if (mac && EVP_MAC_CTX_set_params(mac, params) != 1) {
                EVP_MAC_CTX_free(mac);
                mac = nullptr;
            }
        }
        ~Context() { EVP_MAC_CTX_free(mac); }
        Context(const Context&) = delete;
        Context& operator=(const Context&) = delete;
        // The key the context holds: setting a key again digests its pads again, with
        // allocations in OpenSSL's digest contexts; the same key is kept.
        std::string key;
        bool keyed = false;
    };
    thread_local Context context;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
    Mac mac{};
    size_t length = 0;
    if (context.mac) {
        // keyed is checked too, since an empty key would otherwise match the empty string of a
        // context that was never given one.
        const bool same = context.keyed && ConstantTimeEqual(context.key, key);
        // Cleared until the init succeeds, so a failure can't leave the context taken for one that
        // holds context.key.
        context.keyed = false;
        // A null key restarts the context for a new message under the key it already has.
        if (EVP_MAC_init(context.mac, same ? nullptr : keyBytes, same ? 0 : key.size(), nullptr) == 1) {
            context.keyed = true;
            if (!same)
                context.key.assign(key);
            if (EVP_MAC_update(context.mac, bytes, message.size()) == 1 &&
                EVP_MAC_final(context.mac, mac.data(), &length, mac.size()) == 1 && length == mac.size())
                return mac;
        }
        // After a failed step the context's state is unknown, so the next call sets the key
        // afresh.
        context.keyed = false;
    }
    unsigned int oneShotLength = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes, message.size(), mac.data(), &oneShotLength);
    return mac;
}

// Each HMAC's raw result is the key of the next, in the fixed order date, region, service,
// "aws4_request". Changing any input or the order gives a different key, so a key is good for one
// day, region and service.
Mac DeriveSigningKey(std::string_view secretKey, std::string_view date, std::string_view region,
                     std::string_view service)
{
    std::string first = "AWS4";
    first += secretKey;
    const Mac dateKey = HmacSha256(first, date);
    const Mac regionKey = HmacSha256(View(dateKey), region);
    const Mac serviceKey = HmacSha256(View(regionKey), service);
    return HmacSha256(View(serviceKey), "aws4_request");
}

QByteArray SigningKey(const QByteArray& secretKey, const QByteArray& date, const QByteArray& region,
                      const QByteArray& service)
{
    return Bytes(DeriveSigningKey(View(secretKey), View(date), View(region), View(service)));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b)
{
    // The sizes are compared first, as CRYPTO_memcmp reads the same count from both sides. Its
    // time doesn't depend on where the bytes differ; only a difference in length shows.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Saves the four HMACs of a derivation while a thread keeps signing with the same secret, date and
// region. There is one entry, so a new day replaces it, and a thread alternating between two
// regions derives every time.
Mac CachedSigningKey(std::string_view secretKey, std::string_view date, std::string_view region)
{
    struct Derived {
        // Tells an unfilled entry from one made for empty inputs, which would compare equal to its
        // empty strings.
        bool valid = false;
        std::string secret, date, region;
        Mac key{};
    };
    thread_local Derived last;
    if (!last.valid || last.date != date || last.region != region || last.secret != secretKey) {
        last.key = DeriveSigningKey(secretKey, date, region);
        last.secret.assign(secretKey);
        last.date.assign(date);
        last.region.assign(region);
        last.valid = true;
    }
    return last.key;
}

void AppendHex(std::string& out, const Mac& mac)
{
    static const char kHex[] = "0123456789abcdef";
    char text[2 * std::tuple_size<Mac>::value];
    size_t at = 0;
    // High half first, in lower case: the byte 0xaf becomes "af", so 32 bytes give 64 characters.
    for (const unsigned char byte : mac) {
        text[at++] = kHex[byte >> 4];
        text[at++] = kHex[byte & 0xf];
    }
    out.append(text, sizeof text);
}

// signingKey is the derived key, not the account's secret; the result is appended as hex.
void AppendSignature(std::string& out, const Mac& signingKey, std::string_view stringToSign)
{
    AppendHex(out, HmacSha256(View(signingKey), stringToSign));
}

QByteArray Signature(const QByteArray& signingKey, const QByteArray& stringToSign)
{
    std::string hex;
    AppendHex(hex, HmacSha256(View(signingKey), View(stringToSign)));
    return Bytes(hex);
}

void AppendScope(std::string& out, std::string_view date, std::string_view region, std::string_view service)
{
    out += date;
    out += '/';
    out += region;
    out += '/';
    out += service;
    out += "/aws4_request";
}

QByteArray Scope(const QByteArray& date, const QByteArray& region, const QByteArray& service)
{
    std::string scope;
    AppendScope(scope, View(date), View(region), View(service));
    return Bytes(scope);
}

// The key id in front of the scope, as "id/19700101/region/service/aws4_request", the service
// being AppendScope's default.
void AppendCredential(std::string& out, std::string_view accessKeyId, std::string_view date, std::string_view region)
{
    out += accessKeyId;
    out += '/';
    AppendScope(out, date, region);
}

QByteArray Credential(const QByteArray& accessKeyId, const QByteArray& date, const QByteArray& region)
{
    std::string credential;
    AppendCredential(credential, View(accessKeyId), View(date), View(region));
    return Bytes(credential);
}

// From the numbers with gmtime_r: QDateTime::toString goes through the system
// locale, whose first use races between threads (concurrent policies came out
// with an empty date).
UtcTime UtcOf(std::int64_t msecsSinceEpoch)
{
    std::int64_t seconds = msecsSinceEpoch / 1000;
    int millisecond = static_cast<int>(msecsSinceEpoch % 1000);
    // Division truncates toward zero, so times before 1970 are moved down to the second they lie
    // in: -1 ms gives 0 and -1, which become second -1 and millisecond 999.
    if (millisecond < 0) {
        millisecond += 1000;
        --seconds;
    }
    // The last two seconds a thread asked for (a policy's time and its expiration):
    // gmtime_r takes glibc's time-zone lock on every call.
    struct Second {
        std::int64_t seconds;
        UtcTime time;
    };
    // The minimum marks an unused entry. No real time matches it, because seconds is a 64-bit
    // count divided by 1000.
    thread_local Second known[2] = {{std::numeric_limits<std::int64_t>::min(), UtcTime{}},
                                    {std::numeric_limits<std::int64_t>::min(), UtcTime{}}};
    thread_local int next = 0;
    for (const Second& entry : known) {
        if (entry.seconds == seconds) {
            UtcTime time = entry.time;
            // The entry carries the millisecond of the call that filled it, so the caller's own is
            // put in.
            time.millisecond = millisecond;
            return time;
        }
    }
    const std::time_t clock = static_cast<std::time_t>(seconds);
    std::tm fields{};
    // A year that doesn't fit tm makes gmtime_r fail; the default UtcTime is returned and not
    // remembered.
    if (!gmtime_r(&clock, &fields))
        return UtcTime{};
    // tm counts years from 1900 and months from 0.
    const UtcTime time{fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
                       fields.tm_min,         fields.tm_sec,     millisecond};
    known[next] = Second{seconds, time};
    // The two entries are overwritten in turn, so a new second replaces the one stored earlier and
    // the other stays.
    next = 1 - next;
    return time;
}

UtcTime UtcOf(std::chrono::system_clock::time_point time)
{
    return UtcOf(std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

void AppendDateStamp(std::string& out, const UtcTime& time) { AppendDate(out, time, ""); }

// Basic ISO 8601 in UTC, as "19700101T000000Z"; the milliseconds are dropped.
void AppendAmzDate(std::string& out, const UtcTime& time)
{
    AppendDate(out, time, "");
    out += 'T';
    AppendNumber(out, time.hour, 2);
    AppendNumber(out, time.minute, 2);
    AppendNumber(out, time.second, 2);
    out += 'Z';
}

QByteArray DateStamp(const QDateTime& time)
{
    std::string text;
    // Goes through the epoch, so a QDateTime in any time zone yields the UTC day.
    AppendDateStamp(text, UtcOf(time.toMSecsSinceEpoch()));
    return Bytes(text);
}

QByteArray AmzDate(const QDateTime& time)
{
    std::string text;
    AppendAmzDate(text, UtcOf(time.toMSecsSinceEpoch()));
    return Bytes(text);
}

// The signature covers the base64 of exactly these bytes, so the document must be sent as written
// here and not serialised again. Strings go through AppendJsonString, which keeps a quote in a key
// from ending its value.
void AppendPolicyDocument(std::string& out, const PolicyGrant& policy)
{
    // "expiration" first as in S3's own examples, in the bytes Qt's compact JSON would write.
    const UtcTime& at = policy.expiration;
    out += "{\"expiration\":\"";
    AppendDate(out, at, "-");
    out += 'T';
    AppendNumber(out, at.hour, 2);
    out += ':';
    AppendNumber(out, at.minute, 2);
    out += ':';
    AppendNumber(out, at.second, 2);
    out += '.';
    // Padded to three digits, since 7 ms must read ".007" and not ".7".
    AppendNumber(out, at.millisecond, 3);
    out += "Z\",\"conditions\":[{\"bucket\":";
    AppendJsonString(out, policy.bucket);
    out += "},[\"eq\",\"$key\",";
    AppendJsonString(out, policy.key);
    out += "],[\"content-length-range\",0,";
    // Width 1 means no padding; the range includes both ends, so an empty object is allowed.
    AppendNumber(out, policy.maxSize, 1);
    out += "],{\"x-amz-algorithm\":";
    AppendJsonString(out, kAlgorithm);
    out += "},{\"x-amz-credential\":";
    AppendJsonString(out, policy.credential);
    out += "},{\"x-amz-date\":";
    AppendJsonString(out, policy.amzDate);
    out += "}]}";
}

QByteArray PolicyDocument(const PostPolicy& policy)
{
    std::string document;
    AppendPolicyDocument(document,
                         PolicyGrant{UtcOf(policy.expiration.toMSecsSinceEpoch()), View(policy.bucket),
                                     View(policy.key), policy.maxSize, View(policy.credential), View(policy.amzDate)});
    return Bytes(document);
}

void AppendBase64(std::string& out, std::string_view bytes)
{
    const size_t at = out.size();
    // Four characters for every three bytes begun, plus the NUL: 5 bytes need 8 + 1.
    out.resize(at + 4 * ((bytes.size() + 2) / 3) + 1); // EVP_EncodeBlock ends with a NUL
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // Drops the NUL, which the returned count leaves out.
    out.resize(at + static_cast<size_t>(written));
}

// For a POST policy the string to sign is the base64 document itself, with no canonical request or
// hash around it.
QByteArray StringToSign(const QByteArray& policyDocument)
{
    std::string encoded;
    AppendBase64(encoded, View(policyDocument));
    return Bytes(encoded);
}

} // namespace zentorq::storeservice::SigV4
