#pragma once

// Header-only, as every part of the reply check: libraries that derive handlers
// get it without linking to this one.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLatin1String>

#include <algorithm>
#include <cstring>

namespace zentorq {
namespace detail {

// A minimal walker over JSON text, well-formed or not: it never reads past the
// bytes. An index it returns may lie past their end (an unterminated string);
// callers clamp it.
class JsonText {
public:
    explicit JsonText(const QByteArray& bytes) : m_s(bytes.constData()), m_n(bytes.size()) {}

    int SkipSpace(int i) const
    {
        while (i < m_n && (m_s[i] == ' ' || m_s[i] == '\t' || m_s[i] == '\n' || m_s[i] == '\r'))
            ++i;
        return i;
    }

    // Past the string that opens at i. memchr finds each quote; a run of
    // backslashes before it, counted back, says whether it is escaped.
    int SkipString(int i) const
    {
        int from = i + 1;
        while (from < m_n) {
            const void* found = std::memchr(m_s + from, '"', std::size_t(m_n - from));
            const int quote = found ? int(static_cast<const char*>(found) - m_s) : m_n;
            int run = 0;
            while (quote - run - 1 >= from && m_s[quote - run - 1] == '\\')
                ++run;
            if (!found)
                return run % 2 ? m_n + 2 : m_n + 1; // an escape at the very end skips past it
            if (run % 2 == 0)
                return quote + 1;
            from = quote + 1;
        }
        return from + 1;
    }

    int SkipValue(int i) const
    {
        if (i >= m_n)
            return m_n;
        if (m_s[i] == '"')
            return SkipString(i);
        if (m_s[i] == '{' || m_s[i] == '[') {
            int depth = 0;
            while (i < m_n) {
                const char c = m_s[i];
                if (c == '"') {
                    i = SkipString(i);
                    continue;
                }
                if (c == '{' || c == '[')
                    ++depth;
                else if ((c == '}' || c == ']') && --depth == 0)
                    return i + 1;
                ++i;
            }
            return m_n;
        }
        while (i < m_n && m_s[i] != ',' && m_s[i] != '}' && m_s[i] != ']' && m_s[i] != ' ' && m_s[i] != '\t' &&
               m_s[i] != '\n' && m_s[i] != '\r')
            ++i;
        return i;
    }

    // Whether the quoted key at [begin, end) names `name`, escapes decoded.
    bool KeyIs(int begin, int end, QLatin1String name) const
    {
        const QByteArray raw = QByteArray::fromRawData(m_s + begin, end - begin);
        if (!raw.contains('\\'))
            return raw.size() == name.size() + 2 && raw.mid(1, name.size()) == name.latin1();
        const QJsonDocument doc = QJsonDocument::fromJson("[" + raw + "]");
        return doc.array().at(0).toString() == name;
    }

    // Calls onMember(keyBegin, keyEnd, valueBegin) for each member of the object
    // that opens at i; onMember returns where its value ends. Returns the index
    // past the object.
    template <typename OnMember>
    int ForEachMember(int i, OnMember&& onMember) const
    {
        i = SkipSpace(i + 1);
        while (i < m_n && m_s[i] == '"') {
            const int keyEnd = std::min(SkipString(i), m_n);
            const int valueBegin = SkipSpace(SkipSpace(keyEnd) + 1);
            i = SkipSpace(onMember(i, keyEnd, valueBegin));
            if (i < m_n && m_s[i] == ',')
                i = SkipSpace(i + 1);
        }
        return i + 1;
    }

    char At(int i) const { return i < m_n ? m_s[i] : '\0'; }

private:
    const char* m_s;
    int m_n;
};

} // namespace detail
} // namespace zentorq
