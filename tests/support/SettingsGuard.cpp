/*
 * Saves the endpoint, time-outs, size limits, log level and sign-in when constructed and puts them
 * back when destroyed, so a test can change them in between. A setting added to one half needs its
 * counterpart in the other.
 */
#include "support/SettingsGuard.h"

#include "SiblingInterfaces/ComponentCommonUtils.h"
#include "SiblingInterfaces/CustomReplyBase.h"
#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/UserService.h"

namespace zentorq::test {

SettingsGuard::SettingsGuard()
    : m_endpoint(EnvService::GetPyloApiEndPoint()), m_asyncTimeoutMs(CustomReplyBase::DefaultTimeout()),
      m_asyncMaxBodySize(CustomReplyBase::MaxBodySize()), m_blockingTimeout(ComponentCommonUtils::Timeout()),
      m_blockingMaxResponseSize(ComponentCommonUtils::MaxResponseSize()), m_logLevel(IOrqLogger::Level())
{
    if (const UserService* user = UserService::Get()) {
        m_signedIn = true;
        m_userId = user->GetUserId();
        m_token = user->GetToken();
    }
}

SettingsGuard::~SettingsGuard()
{
    EnvService::SetPyloApiEndPoint(m_endpoint);
    CustomReplyBase::SetDefaultTimeout(m_asyncTimeoutMs);
    CustomReplyBase::SetMaxBodySize(m_asyncMaxBodySize);
    ComponentCommonUtils::SetTimeout(m_blockingTimeout);
    ComponentCommonUtils::SetMaxResponseSize(m_blockingMaxResponseSize);
    IOrqLogger::SetLevel(m_logLevel);
    // Without a saved user it signs out, so a user that the test signed in does not stay for the
    // next one.
    if (m_signedIn)
        UserService::SignIn(m_userId, m_token);
    else
        UserService::SignOut();
}

} // namespace zentorq::test
