#pragma once

#include "heskdevservice_export.h"

#include <string>

namespace hesk {

class HESKDEVSERVICE_EXPORT StringUtil {
public:
    // UTF-8 to wide text; invalid bytes become U+FFFD, nothing throws.
    static std::wstring ToWString(const std::string& utf8);
};

} // namespace hesk
