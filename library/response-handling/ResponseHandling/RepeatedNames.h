#pragma once

// Bodies whose objects repeat a name. Qt 5.15's JSON reader leaks the value a
// repeated name replaces when that value is an object or array (some hundred
// bytes each, so a body of repeats leaks about ten times its size, on every
// answer). Which value it replaces is not always the earlier one: it sorts an
// object's members first, with a sort that is not stable past 16 members. So a
// body that repeats a name with an object or array among its values, wherever
// it stands, must fail before Qt reads it; repeats of plain values still parse.
// Names repeat as Qt's own check compares them, not as they read (see
// NameGroup): the service's post_policy reader shares this rule with the reply
// check.

#include "ResponseHandling/JsonText.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QPair>
#include <QString>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace zentorq {
namespace detail {

// Which names Qt 5.15 takes for one when it drops repeats (measured). It holds
// a name without escapes as its UTF-8 bytes and one with escapes as UTF-16, and
// compares two unescaped names with strncmp over the shorter one, then by
// length: bytes past a NUL do not count ("k\0x" and "k\0y" are one name); two
// escaped names unit by unit; one of each code point by code point, a lone
// surrogate read as U+FFFD. Not an equivalence (\ud800 and \udc00 differ, each
// equals a raw U+FFFD), so a name joins groups in each of which the names of
// the kinds that compare there are one to Qt:
enum class NameGroup {
    Bytes,      // unescaped names holding a NUL, bytes past the first NUL zeroed
    Units,      // escaped names, by their UTF-16
    CodePoints, // the UTF-8 of the code points: unescaped names with each other and with escaped ones
};

struct NameGroupState {
    NameGroup kind;
    QByteArray key;
    int unescaped;
    int escaped;
    bool container; // one of the values is an object or array

    // Whether two of the names are one to Qt, or may be: two escaped names meet
    // in CodePoints only when they differ in lone surrogates alone, which Qt
    // cannot order consistently (each equals a raw U+FFFD), so they count too.
    bool HasPair() const { return unescaped + escaped > 1; }
};

// The code points as Qt's mixed comparison reads them, in UTF-8.
inline QByteArray CodePointsOf(QString name)
{
    for (int k = 0; k < name.size(); ++k) {
        if (name.at(k).isHighSurrogate() && k + 1 < name.size() && name.at(k + 1).isLowSurrogate())
            ++k;
        else if (name.at(k).isSurrogate())
            name[k] = QChar(QChar::ReplacementCharacter);
    }
    return name.toUtf8();
}

// Walks the names of every object of the text and calls onRepeat(begin, end,
// leaks) for each name Qt takes for one its object already holds, [begin, end)
// being the quoted name; leaks tells whether among the names Qt takes for one a
// value is an object or array. onRepeat returns false to stop. A name that does
// not decode is skipped, as Qt stops there.
template <typename OnRepeat>
void ForEachRepeatedName(const QByteArray& bytes, OnRepeat&& onRepeat)
{
    const JsonText text(bytes);
    using GroupKey = QPair<int, QByteArray>;
    struct Level {
        bool object;
        bool expectKey;
        std::size_t firstGroup;             // where this level's groups start in groups
        QHash<GroupKey, std::size_t> index; // the same groups, once there are many
    };
    // Beyond this many groups per object a linear search would turn quadratic.
    constexpr std::size_t kLinearSearch = 16;
    std::vector<Level> open;
    // The groups of the open objects' names; a plain name's key points into the
    // body, only an escaped one or one holding a NUL is copied.
    std::vector<NameGroupState> groups;
    for (int i = 0; i < bytes.size();) {
        const char c = bytes.at(i);
        if (c == '"') {
            const int end = qMin(text.SkipString(i), int(bytes.size()));
            if (!open.empty() && open.back().expectKey) {
                open.back().expectKey = false;
                const QByteArray raw = QByteArray::fromRawData(bytes.constData() + i, end - i);
                const bool escaped = raw.contains('\\');
                std::array<std::pair<NameGroup, QByteArray>, 2> keys;
                int keyCount = 0;
                // An unterminated name is where Qt stops.
                bool decoded = text.SkipString(i) <= bytes.size();
                if (decoded && escaped) {
                    const QJsonDocument doc = QJsonDocument::fromJson("[" + raw + "]");
                    decoded = doc.isArray() && doc.array().at(0).isString();
                    const QString name = doc.array().at(0).toString();
                    keys[keyCount++] = {NameGroup::Units, QByteArray(reinterpret_cast<const char*>(name.utf16()),
                                                                     name.size() * int(sizeof(char16_t)))};
                    keys[keyCount++] = {NameGroup::CodePoints, CodePointsOf(name)};
                } else {
                    const QByteArray name = QByteArray::fromRawData(bytes.constData() + i + 1, qMax(0, end - i - 2));
                    keys[keyCount++] = {NameGroup::CodePoints, name};
                    if (const int nul = name.indexOf('\0'); nul >= 0) {
                        QByteArray zeroed(name.constData(), name.size());
                        std::fill(zeroed.begin() + nul, zeroed.end(), '\0');
                        keys[keyCount++] = {NameGroup::Bytes, zeroed};
                    }
                }
                int value = text.SkipSpace(end);
                if (text.At(value) == ':')
                    value = text.SkipSpace(value + 1);
                const bool container = text.At(value) == '{' || text.At(value) == '[';
                Level& level = open.back();
                bool repeat = false;
                bool leaks = false;
                for (int k = 0; decoded && k < keyCount; ++k) {
                    const std::size_t count = groups.size() - level.firstGroup;
                    std::size_t found = groups.size();
                    if (count > kLinearSearch) {
                        found = level.index.value(GroupKey(int(keys[k].first), keys[k].second), groups.size());
                    } else {
                        for (std::size_t g = level.firstGroup; g < groups.size(); ++g) {
                            if (groups[g].kind == keys[k].first && groups[g].key == keys[k].second) {
                                found = g;
                                break;
                            }
                        }
                    }
                    if (found == groups.size()) {
                        groups.push_back({keys[k].first, keys[k].second, 0, 0, false});
                        if (count + 1 > kLinearSearch) {
                            if (level.index.isEmpty()) {
                                for (std::size_t g = level.firstGroup; g < groups.size(); ++g)
                                    level.index.insert(GroupKey(int(groups[g].kind), groups[g].key), g);
                            } else {
                                level.index.insert(GroupKey(int(keys[k].first), keys[k].second), found);
                            }
                        }
                    }
                    NameGroupState& group = groups[found];
                    repeat = repeat || group.unescaped > 0 || group.escaped > 0;
                    ++(escaped ? group.escaped : group.unescaped);
                    group.container = group.container || container;
                    leaks = leaks || (group.HasPair() && group.container);
                }
                if (repeat && !onRepeat(i, end, leaks))
                    return;
            }
            i = end;
            continue;
        }
        if (c == '{' || c == '[') {
            // Qt refuses nesting beyond 1024 anyway; deeper text need not be tracked.
            if (open.size() > 1024)
                return;
            open.push_back({c == '{', c == '{', groups.size(), {}});
        } else if ((c == '}' || c == ']') && !open.empty()) {
            groups.resize(open.back().firstGroup);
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
