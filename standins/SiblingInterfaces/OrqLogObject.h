#pragma once

#include "zentorqlog_export.h"

#include <QString>

#include <initializer_list>
#include <vector>

namespace zentorq {

// One log record: a single text, or the parts of a composite record in order.
class ZENTORQLOG_EXPORT OrqLogObject {
public:
    // Implicit: a text stands for a record wherever the logger takes one.
    OrqLogObject(const QString& text); // NOLINT(google-explicit-constructor)
    OrqLogObject(const wchar_t* text); // NOLINT(google-explicit-constructor)
    OrqLogObject(std::initializer_list<OrqLogObject> parts);
    // Spelled out: the virtual destructor would otherwise take the implicit moves away.
    OrqLogObject(const OrqLogObject&) = default;
    OrqLogObject(OrqLogObject&&) noexcept = default;
    OrqLogObject& operator=(const OrqLogObject&) = default;
    OrqLogObject& operator=(OrqLogObject&&) noexcept = default;
    virtual ~OrqLogObject();

    // The parts, nested composites flattened; a single-text record has one part.
    const std::vector<QString>& Parts() const { return m_parts; }
    // The parts joined in order, with nothing between them.
    QString Text() const;

private:
    std::vector<QString> m_parts;
};

} // namespace zentorq
