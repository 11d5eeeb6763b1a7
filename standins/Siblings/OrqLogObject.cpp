/*
 * Builds log records as flat lists of texts and joins them on demand.
 */
#include "SiblingInterfaces/OrqLogObject.h"

namespace zentorq {

OrqLogObject::OrqLogObject(const QString& text) : m_parts{text} {}

OrqLogObject::OrqLogObject(const wchar_t* text) : m_parts{QString::fromWCharArray(text)} {}

OrqLogObject::OrqLogObject(std::initializer_list<OrqLogObject> parts)
{
    // Nested parts were flattened when they were built, so one level suffices: a text plus a
    // two-part composite gives three parts.
    for (const OrqLogObject& part : parts)
        m_parts.insert(m_parts.end(), part.m_parts.begin(), part.m_parts.end());
}

OrqLogObject::~OrqLogObject() = default;

QString OrqLogObject::Text() const
{
    if (m_parts.size() == 1)
        return m_parts.front();
    QString text;
    for (const QString& part : m_parts)
        text += part;
    return text;
}

} // namespace zentorq
