/*
 * Holds one sign-in session for the process and hands out the service object only while that
 * session is signed in. SignIn fills the session, SignOut empties it and the getters copy from it,
 * each under the session's mutex.
 */
#include "SiblingInterfaces/UserService.h"

#include <mutex>

namespace zentorq {

namespace {

struct Session {
    std::mutex mutex;
    bool signedIn = false;
    std::wstring userId;
    std::wstring token;
};

Session& TheSession()
{
    // Built on first use, which C++ makes safe even when several threads arrive together.
    static Session session;
    return session;
}

} // namespace

UserService* UserService::Get()
{
    // One service object for the process; it reads the session at every call,
    // so a pointer taken earlier never dangles.
    static UserService service;
    Session& session = TheSession();
    std::lock_guard<std::mutex> lock(session.mutex);
    // A pointer kept past SignOut stays valid, but its getters then return empty strings.
    return session.signedIn ? &service : nullptr;
}

void UserService::SignIn(const std::wstring& userId, const std::wstring& token)
{
    Session& session = TheSession();
    std::lock_guard<std::mutex> lock(session.mutex);
    session.signedIn = true;
    session.userId = userId;
    session.token = token;
}

void UserService::SignOut()
{
    Session& session = TheSession();
    std::lock_guard<std::mutex> lock(session.mutex);
    session.signedIn = false;
    session.userId.clear();
    session.token.clear();
}

std::wstring UserService::GetUserId() const
{
    Session& session = TheSession();
    std::lock_guard<std::mutex> lock(session.mutex);
    // The copy is made before the lock is released.
    return session.userId;
}

std::wstring UserService::GetToken() const
{
    Session& session = TheSession();
    std::lock_guard<std::mutex> lock(session.mutex);
    return session.token;
}

} // namespace zentorq
