#pragma once

#include "Replies/CustomReply.h"
#include "ResponseHandling/ResponseHandlerRegistry.h"
#include "ZentOrqStoreService/PyloUploadPolicy.h"
#include "zentorqstoreservice_export.h"

#include <QString>

#include <memory>
#include <string>

class QNetworkAccessManager;
class QNetworkRequest;

namespace zentorq {

extern template class ZENTORQSTORESERVICE_EXPORT ResponseHandlerRegistry<std::wstring>;
extern template class ZENTORQSTORESERVICE_EXPORT ResponseHandlerRegistry<std::shared_ptr<PyloUploadPolicy>>;

// Client of the component store's "stores" endpoints. Copies share one network
// access manager; the asynchronous requests must be made on its thread, which
// runs the Qt event loop.
//
// Each request has two forms that differ on purpose: the asynchronous one reads the envelope ("code" must be
// "success") and reports a failure in ErrorMessage(); the blocking ...ByHttp one reads "data" alone, blocks its
// caller and fails only by an empty result. Every difference: docs/internals/request-forms.md.
//
// Neither form follows a redirect, and neither throws.
// The exported members are these: copies, and no moves, which would be new exports.
// NOLINTNEXTLINE(cppcoreguidelines-special-member-functions)
class ZENTORQSTORESERVICE_EXPORT PyloStoreClient {
public:
    PyloStoreClient();
    PyloStoreClient(const PyloStoreClient& other);
    PyloStoreClient& operator=(const PyloStoreClient& other);
    virtual ~PyloStoreClient();

    // The object key stored under md5; the custom reply is the caller's.
    CustomReply<std::wstring>* GetObjectKey(const std::wstring& md5) const;
    // Blocking; empty when there is none or the exchange failed.
    std::wstring GetObjectKeyByHttp(const std::wstring& md5) const;
    // An upload policy for a file; the custom reply is the caller's.
    CustomReply<std::shared_ptr<PyloUploadPolicy>>* GetUploadPolicy(const std::wstring& md5,
                                                                    const std::wstring& name) const;
    // Blocking; null when the exchange failed or the answer held no policy.
    std::shared_ptr<PyloUploadPolicy> GetUploadPolicyByHttp(const std::wstring& md5, const std::wstring& name) const;

private:
    friend struct PyloStoreClientTestAccess;

    void ConfigureAuthorization(QNetworkRequest& request) const;
    void GetAuthorization(std::wstring& userId, std::wstring& token) const;

    std::shared_ptr<QNetworkAccessManager> m_spNetworkAccessManager;
    QString m_apiEndPoint;
};

} // namespace zentorq
