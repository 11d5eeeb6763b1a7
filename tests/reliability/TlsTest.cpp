// Both forms of both requests against a loopback HTTPS server whose certificate
// is self-signed, made at test time: refused until it is trusted through the
// normal mechanism (Qt's default CA certificates; SSL_CERT_FILE for OpenSSL).

#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/UserService.h"
#include "ZentOrqStoreService/PyloStoreClient.h"
#include "support/LogCapture.h"
#include "support/Network.h"
#include "support/SettingsGuard.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <cstdlib>
#include <thread>

using namespace zentorq;
using namespace zentorq::test;

namespace {

// The two answers differ in data: a plain string for the object key, an object for the upload
// policy.
const char kKey[] = R"({"code":"success","message":"","data":"objects/tls"})";
const char kPolicy[] =
    R"({"code":"success","message":"","data":{"host":"https://h","objectKey":"objects/tls","formParameters":{"a":"1"}}})";

// A self-signed certificate for 127.0.0.1 in a directory of its own.
struct Certificate {
    // The members are initialised in this order, and both paths and the openssl call depend on the
    // directory, so dir has to stay first. Its destructor removes the files.
    QTemporaryDir dir;
    QString cert = dir.filePath(QStringLiteral("cert.pem"));
    QString key = dir.filePath(QStringLiteral("key.pem"));
    // False when openssl cannot be started or exits with an error; SetUp() asserts it before using
    // the files. The address has to be in subjectAltName, because clients compare the host they
    // connect to with it.
    bool made =
        QProcess::execute(QStringLiteral("openssl"),
                          {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                           "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert}) == 0;
};

// Each test gets a fresh HTTPS server, and the parameter says whether its certificate is trusted.
// Trust is process-wide state, so SetUp() sets it before the test body builds a client and
// TearDown() takes it back.
class Tls : public ::testing::TestWithParam<bool> {
protected:
    // The key pair is generated once and shared by the four runs, two tests with two parameters.
    static void SetUpTestSuite() { s_certificate = new Certificate; }
    static void TearDownTestSuite() { delete s_certificate; }

    void SetUp() override
    {
        ASSERT_TRUE(s_certificate->made);
        m_server = std::make_unique<httplib::SSLServer>(s_certificate->cert.toLocal8Bit().constData(),
                                                        s_certificate->key.toLocal8Bit().constData());
        m_server->set_tcp_nodelay(true);
        // The pattern accepts any path, so the method alone picks the answer: GET returns the key,
        // POST the policy. The hash a test sends does not matter.
        m_server->Get(
            ".*", [](const httplib::Request&, httplib::Response& res) { res.set_content(kKey, "application/json"); });
        m_server->Post(".*", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kPolicy, "application/json");
        });
        // Binding comes before the thread starts, so the port is known here and can go into the
        // endpoint.
        const int port = m_server->bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        // Waits for the accept loop, so that neither a request nor the stop() in TearDown() can
        // come before it.
        while (!m_server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EnvService::SetPyloApiEndPoint(QStringLiteral("https://127.0.0.1:%1/api").arg(port).toStdWString());
        SignInTestUser();

        // Saved before the change, since TearDown() puts this configuration back.
        m_qtDefault = QSslConfiguration::defaultConfiguration();
        if (Trusted()) {
            // Extends a copy of the default, so the authorities already in it stay. Both trust
            // settings are switched together, which lets one parameter drive both forms.
            QSslConfiguration trusting = m_qtDefault;
            trusting.addCaCertificates(s_certificate->cert);
            QSslConfiguration::setDefaultConfiguration(trusting);
            ::setenv("SSL_CERT_FILE", s_certificate->cert.toLocal8Bit().constData(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
    }

    void TearDown() override
    {
        QSslConfiguration::setDefaultConfiguration(m_qtDefault);
        ::unsetenv("SSL_CERT_FILE");
        // TearDown() also runs after a failed SetUp(), which may have returned before the server
        // existed. The join must follow stop(), which ends the loop the thread is in.
        if (m_server) {
            m_server->stop();
            m_thread.join();
        }
    }

    bool Trusted() const { return GetParam(); }

private:
    static Certificate* s_certificate;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    QSslConfiguration m_qtDefault;
    SettingsGuard m_settings;
};

Certificate* Tls::s_certificate = nullptr;

} // namespace

TEST_P(Tls, AsynchronousFormsSucceedOnlyWithTheCertificateTrusted)
{
    PyloStoreClient client;
    std::unique_ptr<CustomReply<std::wstring>> key(client.GetObjectKey(L"d41d8cd98f00b204e9800998ecf8427e"));
    ASSERT_TRUE(WaitFinished(key.get()));
    std::unique_ptr<CustomReply<std::shared_ptr<PyloUploadPolicy>>> policy(
        client.GetUploadPolicy(L"d41d8cd98f00b204e9800998ecf8427e", L"part.ifc"));
    ASSERT_TRUE(WaitFinished(policy.get()));
    if (Trusted()) {
        EXPECT_EQ(key->ErrorMessage(), L"");
        EXPECT_EQ(key->Result(), L"objects/tls");
        EXPECT_EQ(policy->ErrorMessage(), L"");
        ASSERT_NE(policy->Result(), nullptr);
        EXPECT_EQ(policy->Result()->ObjectKey(), L"objects/tls");
    } else {
        std::cout << "untrusted, async: " << QString::fromStdWString(key->ErrorMessage()).toStdString() << "\n";
        // Looking for SSL tells a refused certificate from other failures, such as a closed port,
        // which would also leave the result empty.
        EXPECT_NE(key->ErrorMessage().find(L"SSL"), std::wstring::npos);
        EXPECT_EQ(key->Result(), L"");
        EXPECT_NE(policy->ErrorMessage().find(L"SSL"), std::wstring::npos);
        EXPECT_EQ(policy->Result(), nullptr);
    }
}

TEST_P(Tls, BlockingFormsSucceedOnlyWithTheCertificateTrusted)
{
    PyloStoreClient client;
    const std::wstring key = client.GetObjectKeyByHttp(L"d41d8cd98f00b204e9800998ecf8427e");
    const std::shared_ptr<PyloUploadPolicy> policy =
        client.GetUploadPolicyByHttp(L"d41d8cd98f00b204e9800998ecf8427e", L"part.ifc");
    // The blocking forms show a refusal only as an empty key and a null policy, so there is no
    // message to check.
    EXPECT_EQ(key, Trusted() ? L"objects/tls" : L"");
    EXPECT_EQ(policy != nullptr, Trusted());
    if (policy) {
        EXPECT_EQ(policy->ObjectKey(), L"objects/tls");
    }
}

INSTANTIATE_TEST_SUITE_P(Certificate, Tls, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // The names end in the case, as in
                             // Certificate/Tls.BlockingFormsSucceedOnlyWithTheCertificateTrusted/Trusted.
                             return std::string(info.param ? "Trusted" : "SelfSigned");
                         });
