#pragma once

#include "zentorqstoreservice_export.h"

#include <string>
#include <utility>
#include <vector>

namespace zentorq {

// An upload policy as the service gave it: where to post the file, under which
// key it will be stored, and the form fields the post must carry, in order.
// Both request forms add the fields in ascending order of their names by Unicode
// code point (the order of the names' UTF-8 bytes), so callers see the same
// order on every platform, whatever the width of wchar_t; names that read the
// same keep the answer's order. A plain record: its members are public.
// The exported members are these: copies, and no moves, which would be new exports.
// NOLINTNEXTLINE(cppcoreguidelines-special-member-functions)
class ZENTORQSTORESERVICE_EXPORT PyloUploadPolicy {
public:
    using FormParameters = std::vector<std::pair<std::wstring, std::wstring>>;

    PyloUploadPolicy();
    PyloUploadPolicy(const PyloUploadPolicy& other);
    PyloUploadPolicy& operator=(const PyloUploadPolicy& other);
    virtual ~PyloUploadPolicy();

    std::wstring Host() const;
    std::wstring ObjectKey() const;
    void SetHost(const std::wstring& host);
    void SetObjectKey(const std::wstring& objectKey);
    // Appends; a name may occur more than once.
    void SetFormParameter(const std::wstring& name, const std::wstring& value);
    FormParameters GetFormParameters() const;

    std::wstring m_host;
    std::wstring m_objectKey;
    FormParameters m_formParameters;
};

} // namespace zentorq
