/*
 * Forwards static calls to private members of PyloStoreClient, which must name this struct as a
 * friend for it to compile.
 */
#pragma once

#include "ZentOrqStoreService/PyloStoreClient.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>

namespace zentorq {

// The tests' way to the client's private members.
struct PyloStoreClientTestAccess {
    // Returns the client's own pointer by reference, so a test can put another manager in its
    // place as well as use the current one.
    static std::shared_ptr<QNetworkAccessManager>& Manager(PyloStoreClient& client)
    {
        return client.m_spNetworkAccessManager;
    }
    static QString EndPoint(const PyloStoreClient& client) { return client.m_apiEndPoint; }
    static void GetAuthorization(const PyloStoreClient& client, std::wstring& userId, std::wstring& token)
    {
        client.GetAuthorization(userId, token);
    }
    static void ConfigureAuthorization(const PyloStoreClient& client, QNetworkRequest& request)
    {
        client.ConfigureAuthorization(request);
    }
};

} // namespace zentorq
