#pragma once

#include "PostPolicyCheck.h"

#include <QDateTime>

#include <string>
#include <utility>
#include <vector>

namespace zentorq::storeservice {

// An HTTP request as AWS Signature Version 4 sees it.
struct SignedRequest {
    std::string method; // "GET", "HEAD", ...
    std::string target; // path and query exactly as sent
    std::vector<std::pair<std::string, std::string>> headers; // as received, names in any case
};

// Checks a header-signed or presigned S3 request: credential, date, expiry and
// signature. Ok() when it may be served; 403 AccessDenied or
// SignatureDoesNotMatch otherwise.
S3Error CheckRequestSignature(const SignedRequest& request, const PolicyCheckSettings& settings, const QDateTime& now);

} // namespace zentorq::storeservice
