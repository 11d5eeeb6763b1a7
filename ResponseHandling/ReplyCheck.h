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
#include <QSet>
#include <QString>

#include <algorithm>
#include <cstring>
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

// Whether an object of the text repeats a name whose earlier value is an object
// or array: Qt 5.15's reader leaks such a replaced value, so the body must be
// checked before Qt reads it. Only valid JSON needs a right answer.
inline bool RepeatsContainerKey(const QByteArray& bytes)
{
    const JsonText text(bytes);
    struct Level {
        bool object;
        bool expectKey;
        std::size_t firstContainerKey; // where this level's names start in containerKeys
        QSet<QByteArray> index;        // the same names, once there are many
    };
    // Beyond this many names per object a linear search would turn quadratic.
    constexpr std::size_t kLinearSearch = 16;
    std::vector<Level> open;
    // Names whose value is an object or array, per open object; a plain name
    // points into the body, only an escaped one is decoded.
    std::vector<QByteArray> containerKeys;
    for (int i = 0; i < bytes.size();) {
        const char c = bytes.at(i);
        if (c == '"') {
            const int end = qMin(text.SkipString(i), int(bytes.size()));
            if (!open.empty() && open.back().expectKey) {
                open.back().expectKey = false;
                const QByteArray raw = QByteArray::fromRawData(bytes.constData() + i, end - i);
                const QByteArray key =
                    raw.contains('\\')
                        ? QJsonDocument::fromJson("[" + raw + "]").array().at(0).toString().toUtf8()
                        : QByteArray::fromRawData(bytes.constData() + i + 1, qMax(0, end - i - 2));
                Level& level = open.back();
                const std::size_t count = containerKeys.size() - level.firstContainerKey;
                if (count > kLinearSearch) {
                    if (level.index.contains(key))
                        return true;
                } else {
                    for (std::size_t k = level.firstContainerKey; k < containerKeys.size(); ++k) {
                        if (containerKeys[k] == key)
                            return true;
                    }
                }
                int value = text.SkipSpace(end);
                if (text.At(value) == ':')
                    value = text.SkipSpace(value + 1);
                if (text.At(value) == '{' || text.At(value) == '[') {
                    containerKeys.push_back(key);
                    if (count + 1 > kLinearSearch) {
                        if (level.index.isEmpty())
                            level.index = QSet<QByteArray>(containerKeys.begin() + std::ptrdiff_t(level.firstContainerKey),
                                                           containerKeys.end());
                        else
                            level.index.insert(key);
                    }
                }
            }
            i = end;
            continue;
        }
        if (c == '{' || c == '[') {
            // Qt refuses nesting beyond 1024 anyway; deeper text need not be tracked.
            if (open.size() > 1024)
                return false;
            open.push_back({c == '{', c == '{', containerKeys.size(), {}});
        } else if ((c == '}' || c == ']') && !open.empty()) {
            containerKeys.resize(open.back().firstContainerKey);
            open.pop_back();
        } else if (c == ',' && !open.empty() && open.back().object) {
            open.back().expectKey = true;
        }
        ++i;
    }
    return false;
}

// Whether the parsed body has values to mask.
inline bool HasFormParameters(const QJsonDocument& doc)
{
    return !doc.object().value(QLatin1String("data")).toObject().value(QLatin1String("formParameters"))
                .toObject().isEmpty();
}

// The body as received, but with every value of data.formParameters replaced:
// those fields carry the storage signature and credentials. Works on any bytes:
// text that is not JSON comes out masked as far as it reads.
inline QByteArray MaskFormParameters(const QByteArray& body)
{
    const JsonText text(body);
    const int size = body.size();
    std::vector<std::pair<int, int>> spans;
    const auto skip = [&](int, int, int value) { return text.SkipValue(value); };
    const auto maskValues = [&](int, int, int value) {
        const int begin = std::min(value, size);
        const int end = std::max(begin, std::min(text.SkipValue(value), size));
        spans.emplace_back(begin, end);
        return end;
    };
    const auto inData = [&](int key, int keyEnd, int value) {
        if (text.At(value) == '{' && text.KeyIs(key, keyEnd, QLatin1String("formParameters")))
            return text.ForEachMember(value, maskValues);
        return text.SkipValue(value);
    };
    const auto top = [&](int key, int keyEnd, int value) {
        if (text.At(value) == '{' && text.KeyIs(key, keyEnd, QLatin1String("data")))
            return text.ForEachMember(value, inData);
        return skip(key, keyEnd, value);
    };
    const int start = text.SkipSpace(0);
    if (text.At(start) != '{')
        return body;
    text.ForEachMember(start, top);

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
    const bool duplicate = RepeatsContainerKey(bytes);
    const QJsonDocument doc = duplicate ? QJsonDocument() : QJsonDocument::fromJson(bytes, &parseError);
    const bool parsed = !duplicate && parseError.error == QJsonParseError::NoError;
    // A body turned down for its repeated names may still carry form fields.
    const bool mask = duplicate || (parsed && HasFormParameters(doc));
    const QString logged = QString::fromUtf8(mask ? MaskFormParameters(bytes) : bytes);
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
