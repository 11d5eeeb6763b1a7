/*
 * Checks and creates AWS Signature Version 4 signatures for S3 requests without a body. A check
 * gathers what either form says, Authorization header or query parameters, into one Claim, so that
 * the later steps hardly depend on the form. Scope, signed headers, time and payload hash are
 * compared first; only then is the canonical request rebuilt, signed with the configured secret
 * and compared with the signature sent. SignRequest and PresignedTarget go through the same
 * CanonicalRequest and StringToSign, so a change to either function moves both sides together.
 * Each refusal is returned as an S3Error, and the first one ends the check.
 */
#include "PyloStoreService/RequestSignature.h"

#include "PyloStoreService/AsciiText.h"
#include "PyloStoreService/SigV4.h"

#include <QCryptographicHash>

#include <algorithm>
#include <set>

namespace zentorq::storeservice {

namespace {

// Applies in both directions to header-signed requests, but only to a date in the future for
// presigned ones, whose age is bounded by X-Amz-Expires instead.
constexpr qint64 kAllowedSkewSeconds = 15 * 60;
// 604800 seconds; CheckTime refuses more, while PresignedTarget cuts a longer wish down to it.
constexpr qint64 kMaxExpiresSeconds = 7 * 24 * 3600;
// More signed headers than any real client sends; bounds the canonical-request work.
constexpr size_t kMaxSignedHeaders = 64;

// Leading and trailing blanks gone, inner runs of blanks one space, as SigV4 canonicalises values.
std::string TrimAll(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    // A blank run is only noted here and written once another character follows, so a trailing run
    // is never written. A leading run is not even noted, because out is still empty then. "  a   b
    // " becomes "a b".
    bool pendingBlank = false;
    for (const char c : value) {
        if (IsBlank(c)) {
            pendingBlank = !out.empty();
            continue;
        }
        if (pendingBlank)
            out += ' ';
        pendingBlank = false;
        out += c;
    }
    return out;
}

// Keeps empty parts: n separators always give n + 1 parts, and an empty text gives one empty part.
// Callers rely on this: CheckScope counts the parts, and an empty signed-header list arrives as
// one empty name, which ParseSignedHeaders refuses.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// Only %XY sequences are decoded; a '+' stays a plus sign and does not become a space.
std::string PercentDecoded(const std::string& text)
{
    return QByteArray::fromPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

// Returns every value in the order received, not just the first. ReadClaim uses the count to
// refuse missing and repeated headers, and CanonicalRequest joins repeated ones with commas.
std::vector<std::string> HeaderValues(const SignedRequest& request, const std::string& lowerName)
{
    std::vector<std::string> values;
    for (const auto& [name, value] : request.headers) {
        if (EqualsIgnoringCase(name, lowerName))
            values.push_back(value);
    }
    return values;
}

// The query's parameters, decoded, in the order sent.
std::vector<std::pair<std::string, std::string>> QueryParameters(const std::string& target)
{
    std::vector<std::pair<std::string, std::string>> parameters;
    const size_t question = target.find('?');
    if (question == std::string::npos)
        return parameters;
    // The query is split before it is decoded, so an encoded %26 or %3D stays part of a name or
    // value and does not act as a separator.
    for (const std::string& piece : Split(target.substr(question + 1), '&')) {
        if (piece.empty())
            continue;
        // Only the first '=' separates: "a=b=c" gives the name a and the value "b=c". A piece
        // without one gets an empty value, which the canonical form writes as "a=".
        const size_t equals = piece.find('=');
        if (equals == std::string::npos)
            parameters.emplace_back(PercentDecoded(piece), std::string());
        else
            parameters.emplace_back(PercentDecoded(piece.substr(0, equals)), PercentDecoded(piece.substr(equals + 1)));
    }
    return parameters;
}

// yyyyMMdd'T'HHmmss'Z', read by hand: QDateTime::fromString consults the local
// time zone (a stat of /etc/localtime) on every call, most of a check's cost.
QDateTime ParseAmzDate(const std::string& text)
{
    // The exact length makes the fixed offsets below valid. A text that does not fit gives a null
    // QDateTime, which the caller tests with isValid.
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z')
        return {};
    const auto number = [&](size_t at, size_t digits, int* value) {
        *value = 0;
        // Takes digits only, so signs and blanks, which a library conversion might let through,
        // fail here.
        for (size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            *value = *value * 10 + (text[i] - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, second;
    if (!number(0, 4, &year) || !number(4, 2, &month) || !number(6, 2, &day) || !number(9, 2, &hour) ||
        !number(11, 2, &minute) || !number(13, 2, &second))
        return {};
    // Digits alone do not make a date: 20230229 or an hour of 24 gets this far and is turned down
    // by isValid.
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid())
        return {};
    return QDateTime(date, time, Qt::UTC);
}

// Upper-case digits do not count, since the signature is compared as text with a lower-case one.
bool IsLowerHex(const std::string& text, size_t size)
{
    return text.size() == size && std::all_of(text.begin(), text.end(),
                                              [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What a request claims about its own signature, from either form.
struct Claim {
    // Chooses the time rule in CheckTime: an expiry for presigned requests, the allowed clock
    // difference for header-signed ones.
    bool presigned = false;
    std::string algorithm;
    std::string credential;
    // Kept as the text that was sent, because it enters the string to sign unchanged.
    std::string amzDate;
    std::string signedHeaders;
    std::string signature;
    std::string payloadHash;
    // Filled for presigned requests only.
    std::string expires;
};

bool ParseAuthorization(const std::string& header, Claim* claim)
{
    const std::string prefix = std::string(SigV4::kAlgorithm) + ' ';
    // Another scheme is not a malformed header: its first word is stored as the algorithm and true
    // is returned, so CheckRequestSignature can answer that the mechanism is not supported.
    if (header.compare(0, prefix.size(), prefix) != 0) {
        claim->algorithm = header.substr(0, header.find(' '));
        return true;
    }
    claim->algorithm = SigV4::kAlgorithm;
    std::set<std::string> seen;
    for (const std::string& part : Split(header.substr(prefix.size()), ',')) {
        const std::string item = std::string(TrimmedBlanks(part));
        const size_t equals = item.find('=');
        if (equals == std::string::npos)
            return false;
        const std::string name = item.substr(0, equals);
        std::string* field = name == "Credential"      ? &claim->credential
                             : name == "SignedHeaders" ? &claim->signedHeaders
                             : name == "Signature"     ? &claim->signature
                                                       : nullptr;
        // An unknown field or a second copy of a known one makes the header malformed, so no field
        // can silently replace an earlier one.
        if (!field || !seen.insert(name).second)
            return false;
        *field = item.substr(equals + 1);
    }
    // Names are inserted only when known and new, so three of them means that Credential,
    // SignedHeaders and Signature each came exactly once, in any order.
    return seen.size() == 3;
}

std::optional<S3Error> ReadClaim(const SignedRequest& request, Claim* claim)
{
    const std::vector<std::string> authorization = HeaderValues(request, "authorization");
    const auto parameters = QueryParameters(request.target);
    // Stores the last match and returns how many there were; the value may be used only when the
    // count is one.
    const auto queryValue = [&](const char* name, std::string* value) {
        int count = 0;
        for (const auto& [key, text] : parameters) {
            if (key == name) {
                *value = text;
                ++count;
            }
        }
        return count;
    };
    std::string ignored;
    // One of these parameters is enough to take the request as presigned. An incomplete query is
    // then refused below with the name of the missing parameter, not as a request without any
    // signature.
    const bool presigned = queryValue("X-Amz-Algorithm", &ignored) > 0 || queryValue("X-Amz-Signature", &ignored) > 0 ||
                           queryValue("X-Amz-Credential", &ignored) > 0;

    if (!authorization.empty() && presigned)
        return AccessDenied("Only one auth mechanism allowed; only the X-Amz-Algorithm query parameter or the "
                            "Authorization header should be specified");
    if (authorization.empty() && !presigned)
        return AccessDenied();

    if (presigned) {
        claim->presigned = true;
        const std::pair<const char*, std::string*> fields[] = {{"X-Amz-Algorithm", &claim->algorithm},
                                                               {"X-Amz-Credential", &claim->credential},
                                                               {"X-Amz-Date", &claim->amzDate},
                                                               {"X-Amz-Expires", &claim->expires},
                                                               {"X-Amz-SignedHeaders", &claim->signedHeaders},
                                                               {"X-Amz-Signature", &claim->signature}};
        // Exactly one of each: a repeated parameter would leave open which value was meant, so it
        // is refused like a missing one.
        for (const auto& [name, field] : fields) {
            if (queryValue(name, field) != 1)
                return AccessDenied("Query-string authentication requires exactly one " + QByteArray(name) +
                                    " parameter");
        }
        // The query form carries no body hash, so the canonical request ends in this fixed word.
        // PresignedTarget signs with the same word.
        claim->payloadHash = SigV4Request::kUnsignedPayload;
        return std::nullopt;
    }

    if (authorization.size() != 1 || !ParseAuthorization(authorization.front(), claim))
        return AccessDenied("The authorization header is malformed");
    const std::vector<std::string> dates = HeaderValues(request, "x-amz-date");
    const std::vector<std::string> hashes = HeaderValues(request, "x-amz-content-sha256");
    if (dates.size() != 1)
        return AccessDenied("AWS authentication requires exactly one x-amz-date header");
    if (hashes.size() != 1)
        return AccessDenied("Missing required header for this request: x-amz-content-sha256");
    // Blanks around the value are dropped, as TrimAll also does for the canonical header line, so
    // both places use the same text.
    claim->amzDate = std::string(TrimmedBlanks(dates.front()));
    claim->payloadHash = std::string(TrimmedBlanks(hashes.front()));
    return std::nullopt;
}

std::optional<S3Error> CheckScope(const Claim& claim, const PolicyCheckSettings& settings)
{
    const std::vector<std::string> scope = Split(claim.credential, '/');
    // The five parts are access key id, day, region, service and terminator, for example
    // "ID/20240102/us-east-1/s3/aws4_request". An id that itself contains a '/' gives more parts
    // and is refused.
    if (scope.size() != 5)
        return AccessDenied(
            "The credential is malformed; expecting \"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\"");
    // With no access key configured every request is refused; otherwise an empty id in the
    // credential would match the empty setting.
    if (settings.accessKeyId.isEmpty() || scope[0] != settings.accessKeyId.toStdString())
        return AccessDenied("The AWS Access Key Id you provided does not exist in our records.");
    // The signing key is derived from the day in X-Amz-Date, so the credential has to name the
    // same one. For 20240102T235959Z that is 20240102.
    if (scope[1] != claim.amzDate.substr(0, 8))
        return AccessDenied("The credential's date is not the day of X-Amz-Date");
    if (scope[2] != settings.region.toStdString())
        return AccessDenied("The credential's region is wrong; expecting '" + settings.region + "'");
    if (scope[3] != "s3" || scope[4] != "aws4_request")
        return AccessDenied("The credential's scope is not s3/aws4_request");
    return std::nullopt;
}

// The signed header names, provided they are lower-case, ascending, name host and every x-amz-* header sent.
std::optional<S3Error> ParseSignedHeaders(const Claim& claim, const SignedRequest& request,
                                          std::vector<std::string>* names)
{
    *names = Split(claim.signedHeaders, ';');
    // Checked before the names are walked, since CanonicalRequest later searches all request
    // headers once for each name.
    if (names->size() > kMaxSignedHeaders)
        return AccessDenied("Too many signed headers");
    for (size_t i = 0; i < names->size(); ++i) {
        const std::string& name = (*names)[i];
        // The comparison is strict, so a repeated name is refused as well. The binary searches
        // below need this order.
        if (name.empty() || name != LowerAscii(name) || (i > 0 && !((*names)[i - 1] < name)))
            return AccessDenied("The signed headers must be lower-case names in ascending order");
    }
    if (!std::binary_search(names->begin(), names->end(), std::string("host")))
        return AccessDenied("The host header must be signed");
    // An x-amz-* header can change what a request means, so one that the signature does not cover
    // is refused. Other unsigned headers are let through.
    for (const auto& header : request.headers) {
        const std::string name = LowerAscii(header.first);
        if (name.compare(0, 6, "x-amz-") == 0 && !std::binary_search(names->begin(), names->end(), name))
            return AccessDenied("There were headers present in the request which were not signed: " +
                                QByteArray::fromStdString(name));
    }
    return std::nullopt;
}

std::optional<S3Error> CheckTime(const Claim& claim, const QDateTime& signedAt, const QDateTime& now)
{
    // Positive when the request was signed in the past, negative when its date lies ahead of now.
    const qint64 age = signedAt.secsTo(now);
    if (!claim.presigned) {
        if (age > kAllowedSkewSeconds || -age > kAllowedSkewSeconds)
            return S3Error{403, "RequestTimeTooSkewed",
                           "The difference between the request time and the current time is too large."};
        return std::nullopt;
    }
    const std::string& expires = claim.expires;
    // At most seven digits reach std::stoll, which would throw on an empty text or on a number out
    // of range. The digit test also keeps out a leading minus sign.
    if (expires.empty() || expires.size() > 7 ||
        !std::all_of(expires.begin(), expires.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return AccessDenied("X-Amz-Expires must be a number of seconds");
    const qint64 seconds = std::stoll(expires);
    if (seconds < 1 || seconds > kMaxExpiresSeconds)
        return AccessDenied("X-Amz-Expires must be between 1 second and 7 days");
    if (-age > kAllowedSkewSeconds)
        return AccessDenied("Request is not yet valid");
    // The last second still counts: signed at 12:00:00 with 60 seconds, a request is accepted at
    // 12:01:00 and refused at 12:01:01.
    if (age > seconds)
        return AccessDenied("Request has expired");
    return std::nullopt;
}

// Authorization value of a request whose canonical form is canonical.
QByteArray Sign(const std::string& canonical, const PolicyCheckSettings& settings, const QDateTime& now)
{
    // The day, the scope and the time stamp all come from the same now, so they cannot fall on
    // different sides of midnight.
    const QByteArray date = SigV4::DateStamp(now);
    const QByteArray stringToSign =
        SigV4Request::StringToSign(SigV4::AmzDate(now), SigV4::Scope(date, settings.region), canonical);
    return SigV4::Signature(SigV4::SigningKey(settings.secretKey, date, settings.region), stringToSign);
}

} // namespace

namespace SigV4Request {

std::string UriEncode(const std::string& text, bool encodeSlash)
{
    // Qt leaves exactly the unreserved characters alone and writes upper-case hex digits, as the
    // canonical form needs; "%2f" in place of "%2F" would change the signature.
    return QByteArray::fromStdString(text)
        .toPercentEncoding(encodeSlash ? QByteArray() : QByteArray("/"))
        .toStdString();
}

bool CanonicalRequest(const SignedRequest& request, const std::vector<std::string>& signedHeaders,
                      const std::string& payloadHash, std::string* canonical)
{
    // Without a query, find returns npos and the whole target is the path.
    const std::string path = request.target.substr(0, request.target.find('?'));

    std::vector<std::pair<std::string, std::string>> query;
    for (const auto& [name, value] : QueryParameters(request.target)) {
        // The signature cannot cover itself. Dropping it here gives the verifier the same query
        // that PresignedTarget signed before appending it.
        if (name != "X-Amz-Signature")
            query.emplace_back(UriEncode(name, true), UriEncode(value, true));
    }
    // Sorted after encoding, because the order is defined on the encoded bytes; equal names are
    // ordered by value. "?b=2&a" becomes "a=&b=2".
    std::sort(query.begin(), query.end());

    // Decoding first makes different spellings of one path equal: "/b/a%7Eb" and "/b/a~b" both
    // give "/b/a~b".
    std::string out = request.method + '\n' + UriEncode(PercentDecoded(path), false) + '\n';
    for (size_t i = 0; i < query.size(); ++i)
        out += (i ? "&" : "") + query[i].first + '=' + query[i].second;
    out += '\n';
    for (const std::string& name : signedHeaders) {
        const std::vector<std::string> values = HeaderValues(request, name);
        // Leaves without touching canonical, which is assigned only after the whole text is built.
        if (values.empty())
            return false;
        out += name + ':';
        // Repeated headers become one line in the order received: the values "x" and "y" give
        // "name:x,y".
        for (size_t i = 0; i < values.size(); ++i)
            out += (i ? "," : "") + TrimAll(values[i]);
        out += '\n';
    }
    // Each header line already ended with its own newline, so this one makes the empty line that
    // separates the headers from the list of their names.
    out += '\n';
    for (size_t i = 0; i < signedHeaders.size(); ++i)
        out += (i ? ";" : "") + signedHeaders[i];
    out += '\n' + payloadHash;
    *canonical = std::move(out);
    return true;
}

QByteArray StringToSign(const QByteArray& amzDate, const QByteArray& scope, const std::string& canonicalRequest)
{
    return QByteArray(SigV4::kAlgorithm) + '\n' + amzDate + '\n' + scope + '\n' +
           QCryptographicHash::hash(QByteArray::fromStdString(canonicalRequest), QCryptographicHash::Sha256).toHex();
}

} // namespace SigV4Request

std::optional<S3Error> CheckRequestSignature(const SignedRequest& request, const PolicyCheckSettings& settings,
                                             const QDateTime& now)
{
    Claim claim;
    if (std::optional<S3Error> refused = ReadClaim(request, &claim))
        return refused;
    if (claim.algorithm != SigV4::kAlgorithm)
        return AccessDenied(
            "The authorization mechanism you have provided is not supported. Please use AWS4-HMAC-SHA256.");
    // Parsed before CheckScope, so the first eight characters used as the day there and below are
    // known to be a real date.
    const QDateTime signedAt = ParseAmzDate(claim.amzDate);
    if (!signedAt.isValid())
        return AccessDenied("X-Amz-Date must be in the ISO8601 Long Format \"yyyyMMdd'T'HHmmss'Z'\"");
    if (std::optional<S3Error> refused = CheckScope(claim, settings))
        return refused;
    std::vector<std::string> signedHeaders;
    if (std::optional<S3Error> refused = ParseSignedHeaders(claim, request, &signedHeaders))
        return refused;
    if (std::optional<S3Error> refused = CheckTime(claim, signedAt, now))
        return refused;
    // Reads carry no body, so the only hashes that can be true are these two.
    if (claim.payloadHash != SigV4Request::kUnsignedPayload && claim.payloadHash != SigV4Request::kEmptyPayloadHash)
        return S3Error{400, "XAmzContentSHA256Mismatch",
                       "The provided 'x-amz-content-sha256' header does not match what was computed."};
    // Without a configured secret a matching signature would prove nothing, so every request is
    // refused.
    if (settings.secretKey.isEmpty())
        return AccessDenied();

    std::string canonical;
    if (!SigV4Request::CanonicalRequest(request, signedHeaders, claim.payloadHash, &canonical))
        return AccessDenied("A signed header is missing from the request");
    // The day comes from the request and not from now: a presigned target may be used days later,
    // and its key belongs to the day of signing.
    const QByteArray date = QByteArray::fromStdString(claim.amzDate.substr(0, 8));
    const QByteArray stringToSign = SigV4Request::StringToSign(QByteArray::fromStdString(claim.amzDate),
                                                               SigV4::Scope(date, settings.region), canonical);
    std::string expected;
    SigV4::AppendSignature(
        expected,
        SigV4::CachedSigningKey(SigV4::View(settings.secretKey), SigV4::View(date), SigV4::View(settings.region)),
        SigV4::View(stringToSign));
    // The form test comes first, so only a text of 64 lower-case hex digits is compared. The
    // comparison takes the same time wherever the texts differ, so its duration does not tell how
    // much of a guess was right.
    if (!IsLowerHex(claim.signature, 64) || !SigV4::ConstantTimeEqual(claim.signature, expected))
        return S3Error{403, "SignatureDoesNotMatch",
                       "The request signature we calculated does not match the signature you provided. Check your "
                       "key and signing method."};
    return std::nullopt;
}

bool SignRequest(SignedRequest& request, const PolicyCheckSettings& settings, const QDateTime& now)
{
    if (HeaderValues(request, "host").empty())
        return false;
    auto& headers = request.headers;
    // Old copies go first, so a request can be signed again. Two x-amz-date values would be joined
    // with a comma in the canonical form, and ReadClaim refuses more than one.
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [](const auto& header) {
                                     const std::string name = LowerAscii(header.first);
                                     return name == "authorization" || name == "x-amz-date" ||
                                            name == "x-amz-content-sha256";
                                 }),
                  headers.end());
    // Both headers must be in place before CanonicalRequest runs, since it reads their values from
    // the request.
    headers.emplace_back("x-amz-content-sha256", SigV4Request::kUnsignedPayload);
    headers.emplace_back("x-amz-date", SigV4::AmzDate(now).toStdString());
    // In ascending order, as CanonicalRequest expects, and the same list as the SignedHeaders text
    // written below; change both together.
    const std::vector<std::string> signedHeaders{"host", "x-amz-content-sha256", "x-amz-date"};
    std::string canonical;
    // The result needs no test: Host was checked above and the other two were just added.
    SigV4Request::CanonicalRequest(request, signedHeaders, SigV4Request::kUnsignedPayload, &canonical);
    const QByteArray credential = SigV4::Credential(settings.accessKeyId, SigV4::DateStamp(now), settings.region);
    headers.emplace_back("Authorization", std::string(SigV4::kAlgorithm) + " Credential=" + credential.toStdString() +
                                              ", SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
                                              Sign(canonical, settings, now).toStdString());
    return true;
}

std::string PresignedTarget(const SignedRequest& request, const PolicyCheckSettings& settings, const QDateTime& now,
                            std::chrono::seconds expires)
{
    if (HeaderValues(request, "host").empty())
        return {};
    // Out-of-range wishes are adjusted and not refused: 0 becomes 1 second, 30 days become 604800.
    const qint64 seconds = std::clamp<qint64>(expires.count(), 1, kMaxExpiresSeconds);
    const QByteArray credential = SigV4::Credential(settings.accessKeyId, SigV4::DateStamp(now), settings.region);
    SignedRequest presigned = request;
    // Parameters already in the target are kept and signed along with the new ones.
    presigned.target += presigned.target.find('?') == std::string::npos ? '?' : '&';
    // The credential's slashes are encoded as %2F. CanonicalRequest decodes and encodes each value
    // again, which gives the same text.
    presigned.target += std::string("X-Amz-Algorithm=") + SigV4::kAlgorithm +
                        "&X-Amz-Credential=" + SigV4Request::UriEncode(credential.toStdString(), true) +
                        "&X-Amz-Date=" + SigV4::AmzDate(now).toStdString() +
                        "&X-Amz-Expires=" + std::to_string(seconds) + "&X-Amz-SignedHeaders=host";
    // Signed while the target holds every parameter except the signature, which is appended last.
    std::string canonical;
    SigV4Request::CanonicalRequest(presigned, {"host"}, SigV4Request::kUnsignedPayload, &canonical);
    return presigned.target + "&X-Amz-Signature=" + Sign(canonical, settings, now).toStdString();
}

} // namespace zentorq::storeservice
