#include "ZentOrqStoreService/PyloUploadPolicy.h"

namespace zentorq {

PyloUploadPolicy::PyloUploadPolicy() = default;

PyloUploadPolicy::PyloUploadPolicy(const PyloUploadPolicy& other) = default;

// Written out because the record's contract states the assignment step by step:
// nothing at all on self-assignment, else host, object key, then the fields in
// their order. "= default" does the same for these members today; a member added
// later must be added here too, which the copy constructor does by itself.
PyloUploadPolicy& PyloUploadPolicy::operator=(const PyloUploadPolicy& other)
{
    if (this != &other) {
        m_host = other.m_host;
        m_objectKey = other.m_objectKey;
        m_formParameters = other.m_formParameters;
    }
    return *this;
}

PyloUploadPolicy::~PyloUploadPolicy() = default;

std::wstring PyloUploadPolicy::Host() const { return m_host; }

std::wstring PyloUploadPolicy::ObjectKey() const { return m_objectKey; }

void PyloUploadPolicy::SetHost(const std::wstring& host)
{
    if (m_host != host)
        m_host = host;
}

void PyloUploadPolicy::SetObjectKey(const std::wstring& objectKey)
{
    if (m_objectKey != objectKey)
        m_objectKey = objectKey;
}

void PyloUploadPolicy::SetFormParameter(const std::wstring& name, const std::wstring& value)
{
    m_formParameters.emplace_back(name, value);
}

PyloUploadPolicy::FormParameters PyloUploadPolicy::GetFormParameters() const { return m_formParameters; }

} // namespace zentorq
