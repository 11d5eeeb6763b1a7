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
// Each request has two forms that differ on purpose (both send the same body,
// the same md5 query value, and give a policy's form fields in the same order).
// This table is the one list of the differences; the README points here:
//
//                         asynchronous (GetObjectKey,      blocking (...ByHttp)
//                         GetUploadPolicy)
//   reads of the answer   the envelope: "code", trimmed    "data" alone; "code" and
//                         and lowered, must be "success"   "message" are not read
//   a failure             a text in ErrorMessage()         only the empty result
//   a reply cut short     %2 of "request error:..." is the     (only the empty result)
//   by a limit            limit's own text ("no answer
//                         within the time-out of N ms",
//                         "the answer is longer than N
//                         bytes, the most that is read"),
//                         not Qt's; one ended by abort()
//                         keeps Qt's "Operation canceled"
//   a 3xx answer          a failure, not followed ("...    no answer, not followed
//   (a redirect)          http code - 301, message - ...")
//   base address ending   kept: ".../api//stores/..."      one slash: ".../api/stores/..."
//   in "/"
//   a number or boolean   the empty text                   its text ("42", "true")
//   as a value (data,
//   host, field values)
//   an object or array    the empty text                   the empty text
//   as such a value
//   "data" an empty       a null policy                    a policy with nothing in it
//   object (policy)
//   names or texts that   the whole answer fails ("fail    each bad byte read as U+FFFD
//   are not valid UTF-8   to parse response body:...")
//   a byte-order mark     read past                        no answer (empty / null)
//   opening the answer
//   comments (/* */, //)  the answer fails                 read past
//   a name repeated with  the answer fails ("...:duplicate which value is kept is
//   an object or array    key")                            jsoncpp's affair
//   credentials           "Authorization" (the token)      user id and token to the
//                                                          exchange function
//   log records           full URL, the Authorization      the relative path and the
//                         line (length only), the answer   body; no answer, no failure
//                         (form field values masked), any
//                         failure
//   limits                CustomReplyBase::SetDefault-     ComponentCommonUtils::
//                         Timeout, SetMaxBodySize          SetTimeout (whole exchange),
//                                                          SetMaxResponseSize
//   thread                the manager's, never blocks      the caller's, blocks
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
