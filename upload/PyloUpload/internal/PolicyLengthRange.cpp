/*
 * Extracts the allowed file size range from an upload policy's form fields. The first field named
 * "policy" is decoded from base64 to JSON, and its conditions are scanned for three-element
 * content-length-range arrays. Bytes checks both bounds of each, and the ranges are intersected.
 */
#include "PyloUpload/internal/PolicyLengthRange.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cmath>

namespace zentorq {

namespace {

constexpr std::size_t kMaxDocument = 64 * 1024;

// A whole number of bytes a condition holds, as a number or as its text.
std::optional<qint64> Bytes(const QJsonValue& value)
{
    if (value.isString()) {
        bool ok = false;
        const qint64 parsed = value.toString().toLongLong(&ok);
        return ok && parsed >= 0 ? std::optional<qint64>(parsed) : std::nullopt;
    }
    // The default of -1 makes a value that is not a number fail the range check.
    const double number = value.toDouble(-1);
    // Past 2^53 a double no longer holds every whole number.
    if (!value.isDouble() || number < 0 || number > 9007199254740992.0 || std::floor(number) != number)
        return std::nullopt;
    return qint64(number);
}

} // namespace

std::optional<LengthRange> PolicyLengthRange(const PyloUploadPolicy& policy)
{
    for (const auto& [name, value] : policy.GetFormParameters()) {
        if (name != L"policy")
            continue;
        // The limit applies to the base64 text, before any decoding work is done.
        if (value.size() > kMaxDocument)
            return std::nullopt;
        const QByteArray document = QByteArray::fromBase64(QString::fromStdWString(value).toLatin1());
        std::optional<LengthRange> range;
        for (const QJsonValue condition :
             QJsonDocument::fromJson(document).object().value(QLatin1String("conditions")).toArray()) {
            const QJsonArray parts = condition.toArray();
            // Conditions written as JSON objects become empty arrays here and are skipped.
            if (parts.size() != 3 ||
                parts.at(0).toString().compare(QLatin1String("content-length-range"), Qt::CaseInsensitive) != 0)
                continue;
            const std::optional<qint64> least = Bytes(parts.at(1));
            const std::optional<qint64> most = Bytes(parts.at(2));
            // One unreadable bound discards the ranges already gathered too.
            if (!least || !most)
                return std::nullopt;
            // Several conditions all hold: what lies within each.
            range =
                range ? LengthRange{qMax(range->least, *least), qMin(range->most, *most)} : LengthRange{*least, *most};
        }
        // 0 to 100 combined with 10 to 200 gives 10 to 100. Ranges that do not overlap leave least
        // above most, so no size fits.
        return range;
    }
    return std::nullopt;
}

} // namespace zentorq
