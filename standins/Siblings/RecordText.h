#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <string>

namespace zentorq {

// A text member of a component record, shared by the records and the ready-made
// handlers that build them. Identifiers come as strings or numbers.
inline std::wstring RecordText(const QJsonObject& json, const char* key)
{
    const QJsonValue value = json.value(QLatin1String(key));
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 17).toStdWString();
    return value.toString().toStdWString();
}

} // namespace zentorq
