/*
 * Turns the library's error texts into the program's own messages by reading the status and the
 * reason back out of the text. A refused token is recognised first, then a request that got no
 * answer; text of other kinds passes through unchanged. The endpoint and token source are copied
 * from the settings at construction, so the object does not depend on them afterwards.
 */
#include "FailureWords.h"

#include "Settings.h"

#include "PyloUpload/internal/StoragePostTexts.h"
#include "ResponseHandling/ReplyCheck.h"

#include <QRegularExpression>
#include <QUrl>

#include <optional>

namespace {

// The library's text of a request that got no answer ends in Qt's reason,
// or in the reply's own when its time-out cancelled it (Qt's coarse timer may
// end it a little before the time-out has run out by the caller's clock).
const char kReasonAfter[] = "message - ";
const char kTimeoutReason[] = "no answer within the time-out";

} // namespace

FailureWords::FailureWords(const Settings& settings)
    : m_endpoint(settings.endpoint), m_hostPort(zentorq::StorageHostPort(QUrl(settings.endpoint))),
      m_tokenSource(settings.tokenSource)
{}

bool FailureWords::RefusesToken(const QString& text)
{
    // Text without a failed status gives an empty optional, which counts as not refused.
    const std::optional<int> status = zentorq::detail::FailedStatus(text.toStdWString());
    return status && (*status == 401 || *status == 403);
}

QString FailureWords::TokenRefused() const
{
    return QStringLiteral("the store at %1 refused the token from %2: give a valid one in PYLO_TOKEN or with "
                          "--token-file")
        .arg(m_endpoint, m_tokenSource);
}

QString FailureWords::OfStore(const QString& text, bool timedOut) const
{
    const std::optional<int> status = zentorq::detail::FailedStatus(text.toStdWString());
    if (status && (*status == 401 || *status == 403))
        return TokenRefused();
    // Only status 0 goes on to be reworded; a text with no status or with another HTTP status is
    // returned whole, its retry count included.
    if (!status || *status != 0)
        return text;
    // The retry count is cut off before the reason is compared, since "Connection refused (tried 3
    // times)" would not equal "Connection refused". It is put back at the end.
    static const QRegularExpression tries(QStringLiteral(" \\(tried \\d+ times\\)$"));
    const QRegularExpressionMatch match = tries.match(text);
    const QString said = match.hasMatch() ? text.left(match.capturedStart()) : text;
    const int reasonAt = int(said.indexOf(QLatin1String(kReasonAfter)));
    // Without the marker, the whole text less its retry count serves as the reason.
    const QString reason = reasonAt < 0 ? said : said.mid(reasonAt + int(qstrlen(kReasonAfter)));
    QString words;
    if (timedOut || reason.startsWith(QLatin1String(kTimeoutReason)))
        words = QStringLiteral("the store at %1 did not answer in time").arg(m_hostPort);
    else if (reason == QLatin1String("Connection refused"))
        words = QStringLiteral("cannot connect to the store at %1").arg(m_hostPort);
    else
        words = QStringLiteral("the connection to the store at %1 failed: %2").arg(m_hostPort, reason);
    // When no retry count matched, captured() is empty and adds nothing.
    return words + match.captured();
}

QString FailureWords::OfStore(const std::wstring& text, bool timedOut) const
{
    return OfStore(QString::fromStdWString(text), timedOut);
}
