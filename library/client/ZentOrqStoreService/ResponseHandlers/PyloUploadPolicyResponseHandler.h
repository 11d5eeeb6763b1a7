#pragma once

#include "ResponseHandling/IResponseHandler.h"
#include "ResponseHandling/PyloResponseHandler.h"
#include "ZentOrqStoreService/PyloUploadPolicy.h"
#include "zentorqstoreservice_export.h"

#include <memory>

namespace zentorq {

extern template class ZENTORQSTORESERVICE_EXPORT IResponseHandler<std::shared_ptr<PyloUploadPolicy>>;
extern template class ZENTORQSTORESERVICE_EXPORT PyloResponseHandler<std::shared_ptr<PyloUploadPolicy>>;

// Reads the upload-policy data object {"host", "objectKey", "formParameters"}.
// The exported members are these: copies, and no moves, which would be new exports.
// NOLINTNEXTLINE(cppcoreguidelines-special-member-functions)
class ZENTORQSTORESERVICE_EXPORT PyloUploadPolicyResponseHandler
    : public PyloResponseHandler<std::shared_ptr<PyloUploadPolicy>> {
public:
    PyloUploadPolicyResponseHandler();
    PyloUploadPolicyResponseHandler(const PyloUploadPolicyResponseHandler& other);
    PyloUploadPolicyResponseHandler& operator=(const PyloUploadPolicyResponseHandler& other);
    ~PyloUploadPolicyResponseHandler() override;

protected:
    // Null for data that is not a non-empty object; otherwise a new record with
    // the form fields in ascending order of their names, by code point.
    void HandleData(const QJsonValue& data) override;
};

} // namespace zentorq
