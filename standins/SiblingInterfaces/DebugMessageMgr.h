#pragma once

#include "heskdevservice_export.h"

#include <string>

namespace hesk {

// Developer warnings: a check in the code found an object missing.
class HESKDEVSERVICE_EXPORT DebugMessageMgr {
public:
    static const DebugMessageMgr* GetDebugMessageMgr();

    // Written through the process's logger at its warning level.
    void ShowDebugWarn(const std::string& file, int line, const std::string& function, const std::wstring& message,
                       const std::wstring& ownerTag, const std::wstring& dateTag) const;
};

} // namespace hesk
