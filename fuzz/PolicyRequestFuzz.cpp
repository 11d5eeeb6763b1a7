// A post_policy body read by the service's scan and by QJsonDocument: wherever
// the scan decides, it decides as Qt does (verdict and md5), and the reading
// the service uses is always Qt's. Bodies that repeat a name with an object or
// array among its values, which Qt 5.15 leaks on
// (ResponseHandling/RepeatedNames.h), are refused before Qt reads them.

#include "FuzzReply.h"

#include "PyloStoreService/PolicyRequest.h"
#include "ResponseHandling/RepeatedNames.h"

#include <string_view>

using namespace zentorq::storeservice;
using zentorq::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (zentorq::detail::RepeatsContainerKey(QByteArray::fromRawData(body.data(), static_cast<int>(size)))) {
        const PolicyRequest::Verdict verdict = ReadPolicyRequest(body).verdict;
        Require(verdict == PolicyRequest::Verdict::RepeatedName || verdict == PolicyRequest::Verdict::NotAnObject,
                "a body Qt would leak on is refused");
        return 0;
    }
    const PolicyRequest qt = detail::ParsePolicyRequestWithQt(body);
    if (const std::optional<PolicyRequest> scanned = detail::ScanPolicyRequest(body)) {
        Require(scanned->verdict == qt.verdict, "the scan's verdict is Qt's");
        Require(scanned->md5 == qt.md5, "the scan's md5 is Qt's");
    }
    const PolicyRequest read = ReadPolicyRequest(body);
    Require(read.verdict == qt.verdict && read.md5 == qt.md5, "the service reads the body as Qt does");
    return 0;
}
