#pragma once

#include "ZentOrqStoreService/PyloUploadPolicy.h"

#include <QtGlobal>

#include <optional>

namespace zentorq {

// The file sizes a policy's content-length-range condition lets through.
struct LengthRange {
    qint64 least = 0;
    qint64 most = 0;
};

// The range the policy document (its "policy" field, base64 JSON) names; none
// when it names none, or when the document is not one that can be read (then
// the storage alone decides). A document past 64 KiB is not read.
std::optional<LengthRange> PolicyLengthRange(const PyloUploadPolicy& policy);

} // namespace zentorq
