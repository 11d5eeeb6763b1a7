#pragma once

// Bodies whose objects repeat a name. Qt 5.15's JSON reader leaks the value a
// repeated name replaces when that value is an object or array (some hundred
// bytes each, so a body of repeats leaks about ten times its size, on every
// answer). Which value it replaces is not always the earlier one: it sorts an
// object's members first, with a sort that is not stable past 16 members. So a
// body that repeats a name with an object or array among its values, wherever
// it stands, must fail before Qt reads it; repeats of plain values still parse.

#include "ResponseHandling/JsonText.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QString>

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace zentorq {
namespace detail {

// Walks the names of every object of the text and calls onRepeat(begin, end,
// leaks) for each name its object already holds, [begin, end) being the quoted
// name; leaks tells whether one of the name's values so far is an object or
// array. onRepeat returns false to stop. Names compare as Qt reads them (escapes
// decoded); a name that does not decode is skipped, as Qt stops there.
template <typename OnRepeat>
void ForEachRepeatedName(const QByteArray& bytes, OnRepeat&& onRepeat)
{
    const JsonText text(bytes);
    struct Level {
        bool object;
        bool expectKey;
        std::size_t firstName;                // where this level's names start in names
        QHash<QByteArray, std::size_t> index; // the same names, once there are many
    };
    // Beyond this many names per object a linear search would turn quadratic.
    constexpr std::size_t kLinearSearch = 16;
    std::vector<Level> open;
    // The names of the open objects, each with whether one of its values is an
    // object or array; a plain name points into the body, only an escaped one is
    // decoded.
    std::vector<std::pair<QByteArray, bool>> names;
    for (int i = 0; i < bytes.size();) {
        const char c = bytes.at(i);
        if (c == '"') {
            const int end = qMin(text.SkipString(i), int(bytes.size()));
            if (!open.empty() && open.back().expectKey) {
                open.back().expectKey = false;
                const QByteArray raw = QByteArray::fromRawData(bytes.constData() + i, end - i);
                QByteArray key;
                // An unterminated name is where Qt stops.
                bool decoded = text.SkipString(i) <= bytes.size();
                if (decoded && raw.contains('\\')) {
                    const QJsonDocument doc = QJsonDocument::fromJson("[" + raw + "]");
                    decoded = doc.isArray() && doc.array().at(0).isString();
                    key = doc.array().at(0).toString().toUtf8();
                } else {
                    key = QByteArray::fromRawData(bytes.constData() + i + 1, qMax(0, end - i - 2));
                }
                int value = text.SkipSpace(end);
                if (text.At(value) == ':')
                    value = text.SkipSpace(value + 1);
                const bool container = text.At(value) == '{' || text.At(value) == '[';
                Level& level = open.back();
                const std::size_t count = names.size() - level.firstName;
                std::size_t found = names.size();
                if (decoded && count > kLinearSearch) {
                    found = level.index.value(key, names.size());
                } else if (decoded) {
                    for (std::size_t k = level.firstName; k < names.size(); ++k) {
                        if (names[k].first == key) {
                            found = k;
                            break;
                        }
                    }
                }
                if (found < names.size()) {
                    names[found].second = names[found].second || container;
                    if (!onRepeat(i, end, names[found].second))
                        return;
                } else if (decoded) {
                    names.emplace_back(key, container);
                    if (count + 1 > kLinearSearch) {
                        if (level.index.isEmpty()) {
                            for (std::size_t k = level.firstName; k < names.size(); ++k)
                                level.index.insert(names[k].first, k);
                        } else {
                            level.index.insert(key, names.size() - 1);
                        }
                    }
                }
            }
            i = end;
            continue;
        }
        if (c == '{' || c == '[') {
            // Qt refuses nesting beyond 1024 anyway; deeper text need not be tracked.
            if (open.size() > 1024)
                return;
            open.push_back({c == '{', c == '{', names.size(), {}});
        } else if ((c == '}' || c == ']') && !open.empty()) {
            names.resize(open.back().firstName);
            open.pop_back();
        } else if (c == ',' && !open.empty() && open.back().object) {
            open.back().expectKey = true;
        }
        ++i;
    }
}

// Whether an object of the text repeats a name one of whose values is an object
// or array: such a body must not reach Qt (see the top of this file).
inline bool RepeatsContainerKey(const QByteArray& bytes)
{
    bool leaks = false;
    ForEachRepeatedName(bytes, [&](int, int, bool containerAmongValues) {
        leaks = containerAmongValues;
        return !leaks;
    });
    return leaks;
}

// The text with every repeated name given a name of its own: Qt can read it
// without a leak and finds in it what it would find in the text, except the
// repeats. Nothing when the new names happen to repeat others in turn.
inline std::optional<QByteArray> WithRepeatsRenamed(const QByteArray& bytes)
{
    std::vector<std::pair<int, int>> repeats;
    ForEachRepeatedName(bytes, [&](int begin, int end, bool) {
        repeats.emplace_back(begin, end);
        return true;
    });
    QByteArray renamed;
    renamed.reserve(bytes.size() + int(repeats.size()) * 8);
    int copied = 0;
    for (std::size_t k = 0; k < repeats.size(); ++k) {
        renamed.append(bytes.constData() + copied, repeats[k].first - copied);
        renamed.append("\"\\u0000" + QByteArray::number(qulonglong(k)) + '"');
        copied = repeats[k].second;
    }
    renamed.append(bytes.constData() + copied, bytes.size() - copied);
    if (RepeatsContainerKey(renamed))
        return std::nullopt;
    return renamed;
}

} // namespace detail
} // namespace zentorq
