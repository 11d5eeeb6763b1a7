// The store client's own state: base address, shared manager, credentials.

#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/UserService.h"
#include "support/ClientAccess.h"
#include "support/LogCapture.h"
#include "support/SettingsGuard.h"

#include <gtest/gtest.h>

using namespace zentorq;
using namespace zentorq::test;
using Access = PyloStoreClientTestAccess;

// Checks what a store client holds and does before any request is sent: the base address it reads
// when built, the network manager its copies share, and the authorization header it puts on a
// request. A test access type reaches the client's members. The endpoint and the signed-in user
// are shared settings, so the tests that change them hold a settings guard.
TEST(ClientCore, KeepsTheBaseAddressExactlyAsReadAtConstruction)
{
    const SettingsGuard settings;
    EnvService::SetPyloApiEndPoint(L"http://h:1/api/");
    PyloStoreClient client;
    EnvService::SetPyloApiEndPoint(L"http://other/");
    const PyloStoreClient copy(client); // NOLINT(performance-unnecessary-copy-initialization): the copy is under test
    EXPECT_EQ(Access::EndPoint(client), "http://h:1/api/");
    EXPECT_EQ(Access::EndPoint(copy), "http://h:1/api/");
    EXPECT_EQ(Access::EndPoint(PyloStoreClient()), "http://other/");
}

TEST(ClientCore, CopiesShareOneManagerThatOutlivesTheOriginal)
{
    auto original = std::make_unique<PyloStoreClient>();
    // A weak pointer lets the test watch the manager without keeping it alive or adding to its use
    // count.
    std::weak_ptr<QNetworkAccessManager> manager = Access::Manager(*original);
    ASSERT_FALSE(manager.expired());
    PyloStoreClient copy(*original);
    PyloStoreClient assigned;
    const std::weak_ptr<QNetworkAccessManager> replaced = Access::Manager(assigned);
    assigned = copy;
    // The assigned client was the only owner of its first manager, so the assignment destroys it.
    EXPECT_TRUE(replaced.expired());
    EXPECT_EQ(Access::Manager(copy), manager.lock());
    EXPECT_EQ(Access::Manager(assigned), manager.lock());
    original.reset();
    EXPECT_FALSE(manager.expired());
    // The two owners left are copy and assigned; the pointers locked above were temporaries.
    EXPECT_EQ(manager.use_count(), 2);
}

TEST(ClientCore, GetAuthorizationDeliversUserIdOnlyWithAToken)
{
    const SettingsGuard settings;
    struct Case {
        bool signedIn;
        std::wstring userId, token, wantUserId, wantToken;
    };
    // The second case has a user but an empty token, and then the user id is withheld too.
    const Case cases[] = {
        {false, L"", L"", L"", L""},
        {true, L"u1", L"", L"", L""},
        {true, L"u1", L"tk", L"u1", L"tk"},
    };
    const PyloStoreClient client;
    for (const Case& c : cases) {
        UserService::SignOut();
        if (c.signedIn)
            UserService::SignIn(c.userId, c.token);
        // Stale values prove that both outputs are overwritten, even when nobody is signed in.
        std::wstring userId = L"stale", token = L"stale";
        Access::GetAuthorization(client, userId, token);
        EXPECT_EQ(userId, c.wantUserId);
        EXPECT_EQ(token, c.wantToken);
    }
}

TEST(ClientCore, ConfigureAuthorizationSetsTheTokenAloneAndLogsItRedacted)
{
    const SettingsGuard settings;
    SignInTestUser();
    const PyloStoreClient client;
    QNetworkRequest request;
    request.setRawHeader("Authorization", "old");
    LogCapture capture;
    Access::ConfigureAuthorization(client, request);

    EXPECT_EQ(request.rawHeader("Authorization"), QString::fromWCharArray(kTestToken).toUtf8());
    // The old value must be replaced, not joined by a second header.
    EXPECT_EQ(request.rawHeaderList().count("Authorization"), 1);
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Debug);
    ASSERT_EQ(records[0].parts.size(), 2);
    EXPECT_EQ(records[0].parts[0], "Authorization header: ");
    // Any longer leading piece of the token would contain the four-character one.
    for (int length = 4; length <= 8; ++length)
        EXPECT_FALSE(records[0].Text().contains(QString::fromWCharArray(kTestToken).left(length)));
}

TEST(ClientCore, ConfigureAuthorizationWithoutAUserLeavesNoHeader)
{
    const SettingsGuard settings;
    UserService::SignOut();
    const PyloStoreClient client;
    QNetworkRequest request;
    LogCapture capture;
    Access::ConfigureAuthorization(client, request);
    // The header must be absent altogether, not present with an empty value; the debug record is
    // still written.
    EXPECT_FALSE(request.hasRawHeader("Authorization"));
    EXPECT_EQ(capture.Records(LogLevel::Debug).size(), 1u);
}

TEST(ClientCore, UnicodeTokenIsSentAsUtf8)
{
    const SettingsGuard settings;
    UserService::SignIn(L"u", L"t\u00e9\u4e2d");
    const PyloStoreClient client;
    QNetworkRequest request;
    Access::ConfigureAuthorization(client, request);
    // Three characters become six bytes: one for t, two for U+00E9 and three for U+4E2D.
    EXPECT_EQ(request.rawHeader("Authorization"), QByteArray("t\xc3\xa9\xe4\xb8\xad"));
}
