#pragma once

#include "PyloStoreService/PostPolicyCheck.h"

#include <QDateTime>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zentorq::storeservice {

// An HTTP request as AWS Signature Version 4 sees it.
struct SignedRequest {
    std::string method;                                       // "GET", "HEAD", ...
    std::string target;                                       // path and query exactly as sent
    std::vector<std::pair<std::string, std::string>> headers; // as received, names in any case
};

// Checks a header-signed or presigned S3 request: credential, date, expiry and
// signature. Empty when it may be served; 403 AccessDenied or
// SignatureDoesNotMatch otherwise (RequestTimeTooSkewed for a header-signed
// request more than 15 minutes off the clock). The request is taken to have no
// body: x-amz-content-sha256 must be UNSIGNED-PAYLOAD or the empty body's hash
// (400 XAmzContentSHA256Mismatch otherwise).
std::optional<S3Error> CheckRequestSignature(const SignedRequest& request, const PolicyCheckSettings& settings,
                                             const QDateTime& now);

// Signs a bodiless request in the header form: adds x-amz-date,
// x-amz-content-sha256 (UNSIGNED-PAYLOAD) and Authorization over host,
// x-amz-content-sha256 and x-amz-date. False, and nothing signed, without a Host header.
bool SignRequest(SignedRequest& request, const PolicyCheckSettings& settings, const QDateTime& now);

// request.target with the presigning query parameters appended, valid for
// expires (1 s to 7 days) from now; signs the host header only. Empty without a Host header.
std::string PresignedTarget(const SignedRequest& request, const PolicyCheckSettings& settings, const QDateTime& now,
                            std::chrono::seconds expires);

// The steps of a signature, for signers and tests.
namespace SigV4Request {

inline constexpr char kUnsignedPayload[] = "UNSIGNED-PAYLOAD";
inline constexpr char kEmptyPayloadHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// S3's UriEncode: every byte but A-Z a-z 0-9 - . _ ~ as %XY; '/' kept unless encodeSlash.
std::string UriEncode(const std::string& text, bool encodeSlash);

// The canonical request as S3 builds it: the path decoded and encoded once (no
// double encoding, no dot-segment removal), the query sorted and re-encoded
// without X-Amz-Signature, the named headers lower-cased with trimmed values.
// signedHeaders are lower-case names in ascending order; false when one of
// them is not in the request.
bool CanonicalRequest(const SignedRequest& request, const std::vector<std::string>& signedHeaders,
                      const std::string& payloadHash, std::string* canonical);

// "AWS4-HMAC-SHA256\n<amzDate>\n<scope>\n<hex SHA-256 of canonicalRequest>"
QByteArray StringToSign(const QByteArray& amzDate, const QByteArray& scope, const std::string& canonicalRequest);

} // namespace SigV4Request

} // namespace zentorq::storeservice
