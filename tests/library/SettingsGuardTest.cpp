// The guard the tests put their global settings back with: every setting it
// names comes back as it was, whatever a test did to it in between.

#include "support/LogCapture.h"
#include "support/SettingsGuard.h"

#include "SiblingInterfaces/ComponentCommonUtils.h"
#include "SiblingInterfaces/CustomReplyBase.h"
#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/IOrqLogger.h"
#include "SiblingInterfaces/UserService.h"

#include <gtest/gtest.h>

#include <optional>

using namespace zentorq;
using namespace zentorq::test;

namespace {

// Compares the process-wide settings before and after a SettingsGuard's scope. Each test takes a
// Snapshot, opens a guard, lets ChangeEverything move the settings, closes the scope and expects
// an equal Snapshot. Because the settings are global, the guard has to be built before the change
// and destroyed before the last comparison.
struct Snapshot {
    std::wstring endpoint;
    // Empty means signed out, which keeps that state distinct from a user whose id and token are
    // empty strings.
    std::optional<std::pair<std::wstring, std::wstring>> user;
    int asyncTimeoutMs;
    qint64 asyncMaxBodySize;
    std::chrono::milliseconds blockingTimeout;
    std::size_t blockingMaxResponseSize;
    LogLevel level;

    static Snapshot Now()
    {
        // The values are matched to the fields by position. A new field has to go into the same
        // place here and into operator== as well, or a setting that is not restored goes
        // unnoticed.
        Snapshot s{EnvService::GetPyloApiEndPoint(),
                   std::nullopt,
                   CustomReplyBase::DefaultTimeout(),
                   CustomReplyBase::MaxBodySize(),
                   ComponentCommonUtils::Timeout(),
                   ComponentCommonUtils::MaxResponseSize(),
                   IOrqLogger::Level()};
        if (const UserService* user = UserService::Get())
            s.user.emplace(user->GetUserId(), user->GetToken());
        return s;
    }
    bool operator==(const Snapshot& o) const
    {
        return endpoint == o.endpoint && user == o.user && asyncTimeoutMs == o.asyncTimeoutMs &&
               asyncMaxBodySize == o.asyncMaxBodySize && blockingTimeout == o.blockingTimeout &&
               blockingMaxResponseSize == o.blockingMaxResponseSize && level == o.level;
    }
};

void ChangeEverything(bool signIn)
{
    EnvService::SetPyloApiEndPoint(L"http://changed.invalid/api");
    CustomReplyBase::SetDefaultTimeout(CustomReplyBase::DefaultTimeout() + 1234);
    // Half plus one stays above zero and differs from the old limit when that was above 2: 100
    // becomes 51.
    CustomReplyBase::SetMaxBodySize(CustomReplyBase::MaxBodySize() / 2 + 1);
    ComponentCommonUtils::SetTimeout(ComponentCommonUtils::Timeout() + std::chrono::milliseconds(4321));
    ComponentCommonUtils::SetMaxResponseSize(ComponentCommonUtils::MaxResponseSize() / 2 + 1);
    IOrqLogger::SetLevel(IOrqLogger::Level() == LogLevel::Off ? LogLevel::Debug : LogLevel::Off);
    if (signIn)
        UserService::SignIn(L"someone-else", L"other-token");
    else
        UserService::SignOut();
}

} // namespace

TEST(SettingsGuard, PutsEverySettingBackWhetherSignedInOrNot)
{
    // Signed in before (restored as that user) and signed out before (restored signed out).
    for (const bool signedInBefore : {true, false}) {
        if (signedInBefore)
            SignInTestUser();
        else
            UserService::SignOut();
        const Snapshot before = Snapshot::Now();
        {
            const SettingsGuard guard;
            // The opposite of the starting state, so the sign-in flips in both rounds.
            ChangeEverything(!signedInBefore);
            EXPECT_FALSE(Snapshot::Now() == before) << "nothing changed: the test would prove nothing";
        }
        EXPECT_TRUE(Snapshot::Now() == before) << "signed in before: " << signedInBefore;
    }
    // Runs outside the guard's scope, so the test ends signed out even if a restore failed above.
    UserService::SignOut();
}

TEST(SettingsGuard, NestedGuardsRestoreInTurn)
{
    const Snapshot outer = Snapshot::Now();
    {
        const SettingsGuard first;
        ChangeEverything(true);
        const Snapshot middle = Snapshot::Now();
        {
            const SettingsGuard second;
            // The endpoint gets the same text again, but the default timeout goes from 1234 to
            // 2468 above the start, the level flips once more and the user is signed out, so the
            // second guard has something to undo.
            ChangeEverything(false);
        }
        EXPECT_TRUE(Snapshot::Now() == middle);
    }
    EXPECT_TRUE(Snapshot::Now() == outer);
}
