#pragma once

// Reading the answers of the blocking requests. Internal to the library; not
// exported.

#include "ZentOrqStoreService/PyloUploadPolicy.h"

#include <memory>
#include <string>

namespace zentorq::detail {

// The "data" member of the answer as text; empty for anything else.
std::wstring ObjectKeyFromAnswer(const std::string& response);

// The policy in the answer's "data" object; null when there is none.
std::shared_ptr<PyloUploadPolicy> UploadPolicyFromAnswer(const std::string& response);

} // namespace zentorq::detail
