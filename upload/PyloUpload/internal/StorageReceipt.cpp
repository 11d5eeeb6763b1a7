/*
 * Turns what a storage post or a store request came to into a kind of failure, a message and the
 * flags that say what may follow. A storage post goes through ReadStorageReceipt: transport
 * failures are sorted first, then non-2xx answers go to Refusal, and 2xx answers are tested by
 * DoubtAboutReceipt, since a success status alone does not prove which bytes were stored. Store
 * failures arrive as text and go through ReadStoreFailure. Both paths share the kAnswers table,
 * whose first matching row wins, so the order of its rows is part of the logic. Nothing here keeps
 * state between calls; the caller passes in the number of attempts.
 */
#include "PyloUpload/internal/StorageReceipt.h"

#include "PyloUpload/RetryOptions.h"
#include "PyloUpload/StoragePost.h"
#include "PyloUpload/VerifiedFileDevice.h"
#include "ResponseHandling/ReplyCheck.h"

#include <QXmlStreamReader>

#include <climits>
#include <iterator>

namespace zentorq {

namespace {

using E = PyloUploadError;

const char kFailedToTake[] = "the storage failed to take the file";

// Rows in the order the kinds outrank one another (no room, time-out,
// unavailable, refused), so an answer whose status and code name different
// rows keeps the stronger kind. A full disk stays full for a retry's back-off:
// 507 is not tried again. S3 asks to slow down, or reports its own fault,
// under other statuses too. Our own storage answers 507 when its disk is
// full, 500 when any other write fails, 412 when other bytes hold the MD5.
const AnswerRow kAnswers[] = {
    {507, 507, "InsufficientStorage", E::StorageFull, E::Refused, "the storage has no room for the file", true},
    {408, 408, nullptr, E::Timeout, E::Timeout, kFailedToTake, true},
    {503, 503, "SlowDown", E::StorageUnavailable, E::ServiceUnavailable, "the storage is busy", true},
    {429, 429, nullptr, E::StorageUnavailable, E::ServiceUnavailable, "the storage is busy", true},
    {500, 500, "InternalError", E::StorageUnavailable, E::ServiceUnavailable, "the storage could not store the file",
     true},
    {500, INT_MAX, nullptr, E::StorageUnavailable, E::ServiceUnavailable, kFailedToTake, true},
    {412, 412, "PreconditionFailed", E::Refused, E::Refused, "the storage holds other bytes under this file's MD5",
     false},
    {401, 401, nullptr, E::Refused, E::NotSignedIn, "storage refused the upload", false},
    {INT_MIN, INT_MAX, nullptr, E::Refused, E::Refused, "storage refused the upload", false},
};

// A kind left out of kKinds, such as StorageFull or BadAnswer, gets false for both questions, so a
// new kind is final until it is given a row.
struct KindRow {
    PyloUploadError kind;
    bool triedAgain;
    bool retryMayHelp; // started again as it is
};
// Kinds not listed: neither.
const KindRow kKinds[] = {
    {E::Timeout, true, true},
    {E::ServiceUnavailable, true, true},
    {E::StorageUnavailable, true, true},
    {E::ChangedWhileUploading, false, true},
    {E::Aborted, false, true},
};

// Null means the kind has no row; callers must test for it before reading a flag.
const KindRow* KindRowFor(PyloUploadError kind)
{
    for (const KindRow& row : kKinds) {
        if (row.kind == kind)
            return &row;
    }
    return nullptr;
}

// What S3 and our storage answer for a policy they no longer take: signed with another
// secret, under an unknown key id, or expired ("Invalid according to Policy: Policy expired.").
bool RefusesThePolicy(const QString& code, const QString& message)
{
    // AccessDenied covers other refusals too, so it counts only together with the expiry text. The
    // other three codes are enough alone.
    return code == QLatin1String("SignatureDoesNotMatch") || code == QLatin1String("InvalidAccessKeyId") ||
           code == QLatin1String("ExpiredToken") ||
           (code == QLatin1String("AccessDenied") && message.contains(QLatin1String("Policy expired")));
}

// A non-2xx answer of the storage.
StorageReceipt Refusal(const StoragePost& post, int attempts)
{
    StorageReceipt receipt;
    const auto [code, message] = ReadStorageError(post.Body());
    const AnswerRow& row = AnswerRowFor(post.Status(), code);
    receipt.kind = row.storage;
    receipt.status = receipt.storageStatus = post.Status();
    receipt.storageCode = code;
    receipt.storageMessage = message;
    // Set apart from the kind: a 403 with SignatureDoesNotMatch reads as Refused by the last row,
    // and this flag alone tells that a new policy may pass.
    receipt.refusedPolicy = RefusesThePolicy(code, message);
    receipt.retryAfter = RetryOptions::RetryAfter(post.Header("Retry-After"));
    QString detail = QStringLiteral("HTTP %1 %2").arg(post.Status()).arg(code);
    if (!message.isEmpty())
        detail += QStringLiteral(": %1").arg(message);
    // One arg call fills all three places, so a "%1" inside the storage's own message is not taken
    // for a place marker. Status 503, code SlowDown, message "Wait" after 3 attempts gives "the
    // storage is busy (tried 3 times): HTTP 503 SlowDown: Wait". With no code, trimming removes
    // the blank after the status.
    receipt.error =
        QStringLiteral("%1%2: %3")
            .arg(QLatin1String(row.head), row.namesTries ? TriesText(attempts) : QString(), detail.trimmed());
    return receipt;
}

} // namespace

bool TriedAgain(PyloUploadError kind)
{
    const KindRow* row = KindRowFor(kind);
    return row && row->triedAgain;
}

bool RetryMayHelp(PyloUploadError kind)
{
    const KindRow* row = KindRowFor(kind);
    return row && row->retryMayHelp;
}

const AnswerRow& AnswerRowFor(int status, const QString& code)
{
    // Status and code are tested row by row, so a code in an early row beats a status in a later
    // one: 400 with InternalError reads as StorageUnavailable, and 500 with InsufficientStorage as
    // StorageFull.
    for (const AnswerRow& row : kAnswers) {
        if ((status >= row.firstStatus && status <= row.lastStatus) || (row.code && code == QLatin1String(row.code)))
            return row;
    }
    // The last row spans INT_MIN to INT_MAX, so the loop has already returned by here. That row
    // must stay last, or it would hide those after it.
    return *std::prev(std::end(kAnswers));
}

QString TriesText(int attempts) { return attempts > 1 ? QStringLiteral(" (tried %1 times)").arg(attempts) : QString(); }

StorageError ReadStorageError(const QByteArray& body)
{
    StorageError error;
    QXmlStreamReader xml(body);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("Error"))
        return {};
    // Each child must be read or skipped to its end, because the next call looks for a sibling
    // from there. If the XML breaks off, what was read before the break is kept.
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("Code"))
            error.code = xml.readElementText();
        else if (xml.name() == QLatin1String("Message"))
            error.message = xml.readElementText();
        else
            xml.skipCurrentElement();
    }
    return error;
}

QString FirstWords(const QByteArray& body)
{
    constexpr int kMaxChars = 80;
    // A UTF-8 character takes at most 4 bytes, so 320 bytes are enough for 80 characters without
    // decoding a large body.
    QString text = QString::fromUtf8(body.left(4 * kMaxChars));
    for (QChar& c : text) {
        if (!c.isPrint())
            c = QLatin1Char(' ');
    }
    // Runs after control characters became blanks, so line breaks collapse into single spaces
    // before the length is measured.
    text = text.simplified();
    return text.size() > kMaxChars ? text.left(kMaxChars) + QStringLiteral("...") : text;
}

// Strips in order: outer blanks, the weak mark, then the quotes, so W/"ABC1" becomes abc1. The
// size test keeps a lone quote from counting as both the opening and the closing one.
QString EtagDigest(const QByteArray& etag)
{
    QByteArray value = etag.trimmed();
    if (value.startsWith("W/"))
        value = value.mid(2);
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
        value = value.mid(1, value.size() - 2);
    return QString::fromLatin1(value).toLower();
}

QString DoubtAboutReceipt(int status, const QByteArray& etagHeader, const QByteArray& body, const QString& md5,
                          bool* confirmed)
{
    const auto differs = [&md5](const QString& etag) {
        return QStringLiteral("the storage stored different bytes: its ETag is %1, the file's MD5 %2").arg(etag, md5);
    };
    QString etag = EtagDigest(etagHeader);
    if (!etag.isEmpty() && etag != md5.toLower())
        return differs(etag);
    // Fixed before the body is read, since etag is overwritten by the PostResponse's own value
    // below.
    const bool byHeader = !etag.isEmpty();
    const auto believed = [confirmed, byHeader](bool byBody) {
        if (confirmed)
            *confirmed = byHeader || byBody;
        return QString();
    };
    // Other 2xx statuses, such as 204, are judged by the header alone, and so is an empty body.
    if ((status != 200 && status != 201) || body.trimmed().isEmpty())
        return believed(false);
    QXmlStreamReader xml(body);
    if (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("PostResponse")) {
            while (xml.readNextStartElement()) {
                if (xml.name() == QLatin1String("ETag"))
                    etag = EtagDigest(xml.readElementText().toUtf8());
                else
                    xml.skipCurrentElement();
            }
            // A PostResponse cut off midway is not believed, even if its ETag was already read; it
            // falls through to the last return.
            if (!xml.hasError()) {
                if (!etag.isEmpty() && etag != md5.toLower())
                    return differs(etag);
                return believed(!etag.isEmpty());
            }
        } else if (xml.name() == QLatin1String("Error")) {
            // Reads the body afresh, as xml has already moved past the root element.
            const auto [code, message] = ReadStorageError(body);
            return QStringLiteral("storage refused the upload: HTTP %1 %2: %3").arg(status).arg(code, message);
        }
    }
    return QStringLiteral("the storage's answer is not an upload receipt: HTTP %1: \"%2\"")
        .arg(status)
        .arg(FirstWords(body));
}

// Compares the whole text, so it must arrive exactly as the device worded it, without TriesText or
// any other addition.
PyloUploadError SourceFailureKind(const QString& text)
{
    return text == QLatin1String(VerifiedFileDevice::kChanged) || text == QLatin1String(VerifiedFileDevice::kShorter)
               ? E::ChangedWhileUploading
               : E::Unreadable;
}

StorageReceipt ReadStorageReceipt(const StoragePost& post, const QString& md5, int attempts)
{
    StorageReceipt receipt;
    switch (post.FailureKind()) {
    case StoragePost::Failure::None: break;
    case StoragePost::Failure::Timeout:
        receipt.kind = E::Timeout;
        receipt.error = post.ErrorText() + TriesText(attempts);
        return receipt;
    case StoragePost::Failure::Network:
        receipt.kind = E::StorageUnavailable;
        receipt.error = post.ErrorText() + TriesText(attempts);
        return receipt;
    case StoragePost::Failure::Source:
        receipt.kind = SourceFailureKind(post.ErrorText());
        receipt.error = post.ErrorText();
        return receipt;
    case StoragePost::Failure::Aborted:
        receipt.kind = E::Aborted;
        receipt.error = post.ErrorText();
        return receipt;
    }
    const int status = post.Status();
    if (status < 200 || status >= 300)
        return Refusal(post, attempts);
    // Written only when the answer is believed, so it must start false.
    bool confirmed = false;
    receipt.error = DoubtAboutReceipt(status, post.Header("ETag"), post.Body(), md5, &confirmed);
    if (!receipt.error.isEmpty()) {
        receipt.kind = E::BadAnswer;
        receipt.status = receipt.storageStatus = status;
    }
    // A 204 without an ETag ends as kind None with this set: Stored() is true, yet the bytes are
    // not proven.
    receipt.unconfirmed = receipt.error.isEmpty() && !confirmed;
    return receipt;
}

StoreFailure ReadStoreFailure(const std::wstring& error, bool timedOut, int attempts)
{
    StoreFailure failure;
    failure.error = QString::fromStdWString(error) + TriesText(attempts);
    const std::optional<int> status = detail::FailedStatus(error);
    // Both a missing status and status 0 are stored as 0; only the kind chosen below tells them
    // apart. Zero has to be caught before the table, whose last row would call it Refused. No S3
    // code is passed, so rows match by status: 401 gives NotSignedIn, 502 ServiceUnavailable.
    failure.status = status.value_or(0);
    // No status: an envelope's failure code or an unreadable answer, the service's refusal.
    // Status 0: no answer at all.
    if (!status)
        failure.kind = E::Refused;
    else if (*status == 0)
        failure.kind = timedOut ? E::Timeout : E::ServiceUnavailable;
    else
        failure.kind = AnswerRowFor(*status, QString()).store;
    return failure;
}

} // namespace zentorq
