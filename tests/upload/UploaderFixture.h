#pragma once

// What the upload component's tests share: real files in a temporary folder and
// the store service run in this process on loopback (where it runs:
// ZENTORQ_IN_PROCESS_SERVICE).

#include "PyloUpload/PyloUploader.h"
#if ZENTORQ_IN_PROCESS_SERVICE
#include "PyloStoreService/InProcessService.h"
#endif
#include "support/FileContent.h"
#include "support/LogCapture.h"
#include "support/Network.h"
#include "support/SettingsGuard.h"

#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/UserService.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <string>

namespace zentorq::test {

inline QString S(const char* text) { return QString::fromUtf8(text); }

// A policy for the storage at url that a scripted storage takes: key objects/k, no signature.
inline PyloUploadPolicy PolicyTo(const QString& url)
{
    PyloUploadPolicy policy;
    policy.SetHost(url.toStdWString());
    policy.SetObjectKey(L"objects/k");
    policy.SetFormParameter(L"key", L"objects/k");
    return policy;
}

class UploaderTest : public ::testing::Test {
protected:
#if ZENTORQ_IN_PROCESS_SERVICE
    void SetUp() override { StartService(900); }

    void StartService(qint64 policyTtlSeconds)
    {
        StartSignedIn(m_service,
                      [&](storeservice::StoreServerConfig& config) { config.policyTtlSeconds = policyTtlSeconds; });
    }

    // Starts service with the test token, as the store the client asks, and signs the test user in.
    static void StartSignedIn(InProcessService& service, const InProcessService::Adjust& adjust)
    {
        std::string error;
        ASSERT_TRUE(service.Start(QString::fromWCharArray(kTestToken).toStdString(), adjust, &error)) << error;
        EnvService::SetPyloApiEndPoint(service.Endpoint().toStdWString());
        SignInTestUser();
    }
#endif

    QString WriteFile(const QString& name, const QByteArray& content)
    {
        QString path = m_dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

#if ZENTORQ_IN_PROCESS_SERVICE
    QString StoredPath(const QString& md5) const { return m_service.ObjectPath(md5); }

    // The policy the service hands out for this MD5 and name.
    PyloUploadPolicy PolicyFor(const QString& md5, const QString& name)
    {
        const PyloStoreClient client;
        std::unique_ptr<CustomReply<std::shared_ptr<PyloUploadPolicy>>> reply(
            client.GetUploadPolicy(md5.toStdWString(), name.toStdWString()));
        EXPECT_TRUE(WaitFinished(reply.get()));
        EXPECT_EQ(reply->ErrorMessage(), L"");
        return reply->Result() ? *reply->Result() : PyloUploadPolicy();
    }

#endif

    SettingsGuard m_settings;
    QTemporaryDir m_dir;
#if ZENTORQ_IN_PROCESS_SERVICE
    InProcessService m_service;
#endif
};

inline std::string FormName(PyloUploader::RequestForm form)
{
    return form == PyloUploader::RequestForm::Blocking ? "Blocking" : "Asynchronous";
}

} // namespace zentorq::test

namespace zentorq {
// Found by argument-dependent look-up, so ctest shows the form's name.
inline void PrintTo(PyloUploader::RequestForm form, std::ostream* os) { *os << test::FormName(form); }
} // namespace zentorq
