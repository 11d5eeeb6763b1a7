#pragma once

// The steps shared by both handler dialects: checking a finished reply, logging
// it, and reading the response envelope. Inline, so that every library that
// derives handlers gets them without linking to this one.

#include "ResponseHandling/CancelReason.h"
#include "ResponseHandling/FormParameterMasking.h"
#include "ResponseHandling/RepeatedNames.h"
#include "SiblingInterfaces/IOrqLogger.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLatin1String>
#include <QNetworkReply>
#include <QString>

#include <optional>
#include <string>

namespace zentorq {
namespace detail {

// Pylo: the handlers of this library (IResponseHandler, PyloResponseHandler and
// what derives from them). Service: ResponseHandlerBase, the sibling library's.
enum class Dialect { Pylo, Service };

// What the reply check writes, per dialect. A record of two parts (head, then
// tail) is the service dialect's shape; the Pylo dialect joins them into one.
struct DialectTexts {
    const char* httpError;     // %1 the status, %2 the reason
    const char* failedHead;    // %1 the URL; the message follows
    const char* succeededHead; // %1 the URL; the body label and the body follow
    const char* bodyLabel;
    bool twoParts;
};

// In the order of Dialect. The two error texts differ by the blank after
// "error:" on purpose: each is the text its own dialect's callers match, so
// neither may be aligned with the other.
inline constexpr DialectTexts kDialectTexts[] = {
    {"request error:http code - %1, message - %2", "fail to get response from %1.",
     "succeed to get response from %1. response body:", "", false},
    {"request error: http code - %1, message - %2", "fail to get response from %1\r\n",
     "succeed to get response from %1\r\n", "response body:", true},
};

// The HTTP status that a failure text of the reply check carries, read by the
// dialects' own formats above (0: no answer came: refused, reset, timed out);
// none for any other text (an envelope's failure code, an unreadable answer).
// Lets a caller that holds only the text tell a transient failure from a refusal.
inline std::optional<int> FailedStatus(const std::wstring& errorMessage)
{
    const QString message = QString::fromStdWString(errorMessage);
    for (const DialectTexts& texts : kDialectTexts) {
        const QLatin1String format(texts.httpError);
        const int statusAt = format.indexOf(QLatin1String("%1"));
        const int reasonAt = format.indexOf(QLatin1String("%2"));
        const QLatin1String head = format.left(statusAt);
        const QLatin1String separator = format.mid(statusAt + 2, reasonAt - statusAt - 2);
        if (!message.startsWith(head))
            continue;
        int end = head.size();
        // Three digits at most: a status, never a number that overflows.
        while (end < message.size() && end - head.size() < 3 && message.at(end) >= QLatin1Char('0') &&
               message.at(end) <= QLatin1Char('9'))
            ++end;
        if (end == head.size() || !message.midRef(end).startsWith(separator))
            continue;
        return message.mid(head.size(), end - head.size()).toInt();
    }
    return std::nullopt;
}

// One log record of head and tail in the dialect's shape.
inline OrqLogObject DialectRecord(const DialectTexts& texts, const QString& head, const QString& tail)
{
    if (texts.twoParts)
        return OrqLogObject{OrqLogObject(head), OrqLogObject(tail)};
    return OrqLogObject(head + tail);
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
    const DialectTexts& texts = kDialectTexts[static_cast<int>(dialect)];
    IOrqLogger* logger = IOrqLogger::Get();
    const QString url = reply->url().toString();
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusAttribute.toInt();
    // Qt finishes a redirect it does not follow without error; its body is no answer.
    const bool answered = !statusAttribute.isValid() || (status >= 200 && status < 300);
    if (reply->error() != QNetworkReply::NoError || !answered) {
        const QString cancelled = CancelReason(*reply);
        const QString reason = reply->error() == QNetworkReply::NoError
                                   ? reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()
                               : cancelled.isEmpty() ? reply->errorString()
                                                     : cancelled;
        const QString message = QString::fromLatin1(texts.httpError).arg(QString::number(status), reason);
        logger->LogError(DialectRecord(texts, QString::fromLatin1(texts.failedHead).arg(url), message));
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
    logger->LogInfo(DialectRecord(texts, QString::fromLatin1(texts.succeededHead).arg(url),
                                  QString::fromLatin1(texts.bodyLabel) + logged));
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
