#pragma once

// The steps shared by both handler dialects: checking a finished reply, logging
// it, and reading the response envelope. Inline, so that every library that
// derives handlers gets them without linking to this one.

#include "SiblingInterfaces/IOrqLogger.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QNetworkReply>
#include <QHash>
#include <QString>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zentorq {
namespace detail {

enum class Dialect { ComponentStore, Service };

// A minimal walker over text that already parsed as JSON.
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
        while (i < m_n && m_s[i] != ',' && m_s[i] != '}' && m_s[i] != ']' && m_s[i] != ' ' &&
               m_s[i] != '\t' && m_s[i] != '\n' && m_s[i] != '\r')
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
// or array. Qt 5.15's reader sorts an object's members before it drops repeats,
// with a sort that is not stable past 16 members, so which value it drops is
// anyone's guess; a dropped object or array leaks. Such a body must not reach Qt.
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

// The reply check. True, with the body's top-level object, when the reply
// finished without error and its body parsed as JSON; otherwise false with the
// failure's text in errorMessage.
inline bool CheckReply(QNetworkReply* reply, Dialect dialect, std::wstring& errorMessage, QJsonObject& body)
{
    if (!reply) {
        errorMessage = L"Reply is null!";
        return false;
    }
    IOrqLogger* logger = IOrqLogger::Get();
    const QString url = reply->url().toString();
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusAttribute.toInt();
    // Qt finishes a redirect it does not follow without error; its body is no answer.
    const bool answered = !statusAttribute.isValid() || (status >= 200 && status < 300);
    if (reply->error() != QNetworkReply::NoError || !answered) {
        const QString reason = reply->error() != QNetworkReply::NoError
                                   ? reply->errorString()
                                   : reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        const QString message = (dialect == Dialect::ComponentStore
                                     ? QStringLiteral("request error:http code - %1, message - %2")
                                     : QStringLiteral("request error: http code - %1, message - %2"))
                                    .arg(QString::number(status), reason);
        if (dialect == Dialect::ComponentStore)
            logger->LogError(OrqLogObject(QStringLiteral("fail to get response from %1.").arg(url) + message));
        else
            logger->LogError(OrqLogObject{OrqLogObject(QStringLiteral("fail to get response from ") + url +
                                                       QStringLiteral("\r\n")),
                                          OrqLogObject(message)});
        errorMessage = message.toStdWString();
        return false;
    }

    const QByteArray bytes = reply->readAll();
    QJsonParseError parseError{};
    QJsonDocument doc;
    bool duplicate = false;
    if (RepeatsContainerKey(bytes)) {
        // Only a body that is otherwise well-formed fails for its repeats; Qt
        // reads a copy without them to tell.
        if (const std::optional<QByteArray> renamed = WithRepeatsRenamed(bytes))
            QJsonDocument::fromJson(*renamed, &parseError);
        duplicate = parseError.error == QJsonParseError::NoError;
    } else {
        doc = QJsonDocument::fromJson(bytes, &parseError);
    }
    const bool parsed = !duplicate && parseError.error == QJsonParseError::NoError;
    const QString logged = QString::fromUtf8(MaskFormParameters(bytes, parsed));
    if (dialect == Dialect::ComponentStore)
        logger->LogInfo(
            OrqLogObject(QStringLiteral("succeed to get response from %1. response body:").arg(url) + logged));
    else
        logger->LogInfo(OrqLogObject{
            OrqLogObject(QStringLiteral("succeed to get response from ") + url + QStringLiteral("\r\n")),
            OrqLogObject(QStringLiteral("response body:") + logged)});
    if (!parsed) {
        const QString message =
            duplicate ? QStringLiteral("fail to parse response body:duplicate key")
                      : QStringLiteral("fail to parse response body:error type - %1").arg(int(parseError.error));
        logger->LogError(OrqLogObject(message));
        errorMessage = message.toStdWString();
        return false;
    }
    body = doc.object();
    return true;
}

// The response envelope: true when "code", trimmed and lowered, is "success";
// otherwise logs the failure and leaves its text in errorMessage.
inline bool EnvelopeSucceeded(const QJsonObject& body, std::wstring& errorMessage)
{
    const QString code = body[QLatin1String("code")].toString(QString());
    const QString message = body[QLatin1String("message")].toString(QString());
    if (code.trimmed().toLower() == QLatin1String("success"))
        return true;
    const QString text = QStringLiteral("internal request error: custom code - %1, message - %2").arg(code, message);
    IOrqLogger::Get()->LogError(OrqLogObject(text));
    errorMessage = text.toStdWString();
    return false;
}

} // namespace detail
} // namespace zentorq
