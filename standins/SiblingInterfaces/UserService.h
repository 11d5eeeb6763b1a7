#pragma once

#include "zentorquserservice_export.h"

#include <string>

namespace zentorq {

// The signed-in user. Get() is null while nobody is signed in.
class ZENTORQUSERSERVICE_EXPORT UserService {
public:
    static UserService* Get();
    static void SignIn(const std::wstring& userId, const std::wstring& token);
    static void SignOut();

    std::wstring GetUserId() const;
    std::wstring GetToken() const;

private:
    UserService() = default;
};

} // namespace zentorq
