/*
 * Turns fuzz bytes into a scripted network reply and works out separately, through Qt's JSON
 * reader, what a handler should make of it. DecodeReplyInput picks status, error and body, which
 * BytesReply then serves, while ExpectedEnvelopeData judges the same input by way of Answered and
 * QtRead. Log records collect in one process-wide vector: StartLogTap empties it before a run,
 * TakeLog hands it over afterwards, and CheckLoggedBodyMasked holds the records against the body.
 * A broken expectation ends the process through Require.
 */
#include "FuzzReply.h"

#include "ResponseHandling/RepeatedNames.h"
#include "SiblingInterfaces/IOrqLogger.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace zentorq::fuzz {

// A status of 0 leaves the attribute unset, as for a reply that never got a status line.
// setFinished only sets the state and emits no signal, so nothing connected to finished() is
// called from here.
BytesReply::BytesReply(int status, QNetworkReply::NetworkError error, const QByteArray& body) : m_body(body)
{
    setUrl(QUrl(QStringLiteral("http://127.0.0.1/fuzz")));
    if (status)
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    if (error != QNetworkReply::NoError)
        setError(error, QStringLiteral("scripted error %1").arg(int(error)));
    // Unbuffered keeps QIODevice from reading ahead into a buffer of its own, so m_offset follows
    // what the reader has taken.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    setFinished(true);
}

// The base class adds the bytes QIODevice itself holds, for example after a peek.
qint64 BytesReply::bytesAvailable() const { return m_body.size() - m_offset + QNetworkReply::bytesAvailable(); }

// Serves the body once, front to back: with 5 bytes and maxSize 3, successive calls return 3, 2
// and then 0.
qint64 BytesReply::readData(char* data, qint64 maxSize)
{
    const qint64 n = qMin(maxSize, qint64(m_body.size()) - m_offset);
    if (n <= 0)
        return 0;
    std::memcpy(data, m_body.constData() + m_offset, size_t(n));
    m_offset += n;
    return n;
}

ReplyInput DecodeReplyInput(const std::uint8_t* data, std::size_t size)
{
    // The position in these lists is the input's encoding: adding or moving an entry changes what
    // saved inputs mean. With 16 entries, a first byte of 19 picks index 3, the 0 that stands for
    // no status.
    static const int statuses[] = {200, 201, 204, 0, 299, 301, 302, 400, 401, 403, 404, 500, 502, 503, 100, 999};
    static const QNetworkReply::NetworkError errors[] = {
        QNetworkReply::ContentNotFoundError,    QNetworkReply::InternalServerError,
        QNetworkReply::OperationCanceledError,  QNetworkReply::ConnectionRefusedError,
        QNetworkReply::RemoteHostClosedError,   QNetworkReply::TimeoutError,
        QNetworkReply::ProtocolFailure,         QNetworkReply::AuthenticationRequiredError,
        QNetworkReply::SslHandshakeFailedError, QNetworkReply::UnknownContentError};
    ReplyInput input;
    // Too short for both selector bytes: the defaults stay, which Answered counts as an answer
    // with an empty body.
    if (size < 2)
        return input;
    input.status = statuses[data[0] % (sizeof statuses / sizeof *statuses)];
    // Only a byte with its two low bits clear, one in four, gives an error; the other six bits
    // choose it. Byte 20 gives 20 >> 2 = 5, TimeoutError.
    if ((data[1] & 3) == 0)
        input.error = errors[(data[1] >> 2) % (sizeof errors / sizeof *errors)];
    input.body = QByteArray(reinterpret_cast<const char*>(data + 2), int(size - 2));
    return input;
}

bool Answered(const ReplyInput& input)
{
    return input.error == QNetworkReply::NoError && (!input.status || (input.status >= 200 && input.status < 300));
}

namespace {

std::mutex s_mutex;
std::vector<QString> s_log;

// A QCoreApplication exists for the whole run, as it does in every client.
int s_argc = 1;
// QCoreApplication keeps referring to argc and argv, so they need static storage, and argv needs
// writable characters.
char s_arg0[] = "fuzz";
char* s_argv[] = {s_arg0, nullptr};

// Call it only for a body with a non-empty formParameters object; otherwise the inserts would add
// members the body lacks. toObject returns copies, so the changed objects are put back from the
// inside out.
QJsonValue MaskedView(const QJsonObject& root)
{
    QJsonObject top = root;
    QJsonObject data = top.value(QLatin1String("data")).toObject();
    QJsonObject params = data.value(QLatin1String("formParameters")).toObject();
    for (auto it = params.begin(); it != params.end(); ++it)
        *it = QStringLiteral("***");
    data.insert(QLatin1String("formParameters"), params);
    top.insert(QLatin1String("data"), data);
    return top;
}

} // namespace

void StartLogTap()
{
    static QCoreApplication* app = new QCoreApplication(s_argc, s_argv);
    (void)app;
    // The level and sink are set once per process, while the clearing below happens on every call,
    // so records of an earlier run don't count in this one.
    static const bool once = [] {
        IOrqLogger::SetLevel(LogLevel::Debug);
        IOrqLogger::SetSink([](LogLevel, const OrqLogObject& record) { s_log.push_back(record.Text()); });
        return true;
    }();
    (void)once;
    std::lock_guard<std::mutex> lock(s_mutex);
    s_log.clear();
}

std::vector<QString> TakeLog()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    // The returned vector is built before the lock is released, so the move happens under it.
    return std::move(s_log);
}

void Require(bool invariant, const char* what)
{
    if (invariant)
        return;
    // Aborting makes the fuzzer report the input as a crash.
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

namespace {

// Not through QString: QString::fromStdWString drops a U+FEFF opening the text.
std::u32string CodePoints(const std::wstring& text)
{
    std::u32string points;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto unit = char32_t(std::make_unsigned_t<wchar_t>(text[i]));
        // Joins a surrogate pair where wchar_t has 16 bits: D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = 0x1F600. Compared by units, that name would sort before U+FF5E, by code points
        // after it. A lone surrogate is kept as its own value.
        if (sizeof(wchar_t) == 2 && unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size()) {
            const auto low = char32_t(std::make_unsigned_t<wchar_t>(text[i + 1]));
            if (low >= 0xDC00 && low < 0xE000) {
                points.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        points.push_back(unit);
    }
    return points;
}

} // namespace

// Strictly before: equal names give false either way round.
bool CodePointBefore(const std::wstring& a, const std::wstring& b) { return CodePoints(a) < CodePoints(b); }

std::optional<QJsonDocument> QtRead(const QByteArray& body)
{
    if (detail::RepeatsContainerKey(body))
        return std::nullopt;
    QJsonParseError error;
    QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    // A top-level array is also returned, so callers that need an object check isObject.
    return doc;
}

std::optional<QJsonObject> ExpectedEnvelopeData(const ReplyInput& input, QJsonValue& data)
{
    if (!Answered(input))
        return std::nullopt;
    const std::optional<QJsonDocument> doc = QtRead(input.body);
    if (!doc || !doc->isObject())
        return std::nullopt;
    const QJsonObject root = doc->object();
    // Case and surrounding spaces are ignored, so " Success " passes. A missing code or one that
    // is no string reads as empty and fails.
    if (root.value(QLatin1String("code")).toString().trimmed().toLower() != QLatin1String("success"))
        return std::nullopt;
    // Written only on success; a missing member leaves data undefined and still returns the
    // envelope.
    data = root.value(QLatin1String("data"));
    return root;
}

void CheckLoggedBodyMasked(const QByteArray& body, const std::vector<QString>& log)
{
    // Both dialects log "succeed to get response from <url>" and, after it, the body.
    const QString marker = QStringLiteral("response body:");
    std::vector<QString> logged;
    for (const QString& record : log) {
        if (record.startsWith(QLatin1String("succeed to get response from ")))
            logged.push_back(record.mid(record.indexOf(marker) + marker.size()));
    }
    // Call this only for replies without an error. The front() calls below rely on there being
    // exactly one record.
    Require(logged.size() == 1, "a reply without error logs its body once");

    // The log is text: Qt 5's QString::fromUtf8(QByteArray) stops at the first
    // NUL, drops an opening byte-order mark and turns invalid UTF-8 into U+FFFD,
    // so only bodies that are valid UTF-8 without NUL can be compared with it
    // structurally.
    const QByteArray text = body.startsWith("\xEF\xBB\xBF") ? body.mid(3) : body;
    // Invalid bytes fail the round trip: a lone FF comes back as the three bytes of U+FFFD.
    if (body.contains('\0') || QString::fromUtf8(text).toUtf8() != text)
        return;
    const std::optional<QJsonDocument> read = QtRead(body);
    if (!read)
        return;
    const QJsonDocument& doc = *read;
    // Masking keeps every name, so the logged copy repeats none Qt would leak on.
    QJsonParseError loggedError;
    const QJsonDocument shown = QJsonDocument::fromJson(logged.front().toUtf8(), &loggedError);
    if (loggedError.error != QJsonParseError::NoError)
        std::fprintf(stderr, "logged: %s\n", logged.front().toUtf8().constData());
    Require(loggedError.error == QJsonParseError::NoError, "the logged copy of a parsed body parses");
    // A top-level array, or formParameters that is no object, converts to an empty object here, so
    // such a body is expected unchanged.
    const bool secrets = !doc.object()
                              .value(QLatin1String("data"))
                              .toObject()
                              .value(QLatin1String("formParameters"))
                              .toObject()
                              .isEmpty();
    // Both comparisons are between parsed values, so spacing and member order in the log may
    // differ.
    if (secrets)
        Require(shown.isObject() && QJsonValue(shown.object()) == MaskedView(doc.object()),
                "the logged body is the body with data.formParameters values masked, nothing else");
    else
        Require(shown == doc, "a body without form fields is logged as it came");
}

} // namespace zentorq::fuzz
