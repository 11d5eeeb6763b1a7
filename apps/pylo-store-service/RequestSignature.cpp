#include "RequestSignature.h"

namespace zentorq::storeservice {

S3Error CheckRequestSignature(const SignedRequest&, const PolicyCheckSettings&, const QDateTime&)
{
    // Until signatures are checked, nothing signed is served.
    return S3Error{403, "AccessDenied", "Access Denied"};
}

} // namespace zentorq::storeservice
