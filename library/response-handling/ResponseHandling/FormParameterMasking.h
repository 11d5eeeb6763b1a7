#pragma once

// What the reply check logs of a body: the form fields of an upload policy
// carry the storage signature and credentials.

#include "ResponseHandling/JsonText.h"

#include <QByteArray>
#include <QLatin1String>

#include <algorithm>
#include <utility>
#include <vector>

namespace zentorq {
namespace detail {

// The body as received, but with the values of its form fields replaced: they
// carry the storage signature and credentials. In a body Qt read, those of
// data.formParameters and nothing else; in any other bytes (cut short, a
// trailing comma, repeated names) those of every object named "formParameters",
// wherever it stands and as far as it reads.
inline QByteArray MaskFormParameters(const QByteArray& body, bool readByQt)
{
    const JsonText text(body);
    const int size = body.size();
    std::vector<std::pair<int, int>> spans;
    const auto maskValues = [&](int, int, int value) {
        const int begin = std::min(value, size);
        const int end = std::max(begin, std::min(text.SkipValue(value), size));
        spans.emplace_back(begin, end);
        return end;
    };
    const auto isFormParameters = [&](int key, int keyEnd, int value) {
        return text.At(value) == '{' && text.KeyIs(key, keyEnd, QLatin1String("formParameters"));
    };
    if (readByQt) {
        const auto inData = [&](int key, int keyEnd, int value) {
            if (isFormParameters(key, keyEnd, value))
                return text.ForEachMember(value, maskValues);
            return text.SkipValue(value);
        };
        const auto top = [&](int key, int keyEnd, int value) {
            if (text.At(value) == '{' && text.KeyIs(key, keyEnd, QLatin1String("data")))
                return text.ForEachMember(value, inData);
            return text.SkipValue(value);
        };
        // Qt reads past a byte-order mark that opens the text.
        const int start = text.SkipSpace(body.startsWith("\xEF\xBB\xBF") ? 3 : 0);
        if (text.At(start) == '{')
            text.ForEachMember(start, top);
    } else {
        for (int i = 0; i < size;) {
            if (body.at(i) != '"') {
                ++i;
                continue;
            }
            const int keyEnd = std::min(text.SkipString(i), size);
            const int colon = text.SkipSpace(keyEnd);
            const int value = text.SkipSpace(colon + 1);
            if (text.At(colon) == ':' && isFormParameters(i, keyEnd, value))
                i = text.ForEachMember(value, maskValues);
            else
                i = keyEnd;
        }
    }
    if (spans.empty())
        return body;

    static const char mask[] = "\"***\"";
    QByteArray masked;
    masked.reserve(body.size());
    int copied = 0;
    for (const auto& span : spans) {
        masked.append(body.constData() + copied, span.first - copied);
        masked.append(mask, int(sizeof(mask) - 1));
        copied = span.second;
    }
    masked.append(body.constData() + copied, body.size() - copied);
    return masked;
}

} // namespace detail
} // namespace zentorq
