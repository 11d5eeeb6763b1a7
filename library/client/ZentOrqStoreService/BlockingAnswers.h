#pragma once

// Internal to the library, not installed: reading the answers of the blocking
// requests. They read "data" alone, with jsoncpp; the asynchronous form's
// handlers read the whole envelope with Qt (docs/internals/request-forms.md lists how the two differ).

#include "ZentOrqStoreService/PyloUploadPolicy.h"

#include <memory>
#include <string>

namespace zentorq::detail {

// The "data" member of the answer as text; empty for anything else.
std::wstring ObjectKeyFromAnswer(const std::string& response);

// The policy in the answer's "data" object; null when there is none.
std::shared_ptr<PyloUploadPolicy> UploadPolicyFromAnswer(const std::string& response);

} // namespace zentorq::detail
