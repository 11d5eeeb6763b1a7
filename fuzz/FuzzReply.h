#pragma once

// What the handler targets share: a finished reply that serves scripted bytes,
// the input's decoding, the log records of one run, and the masking check.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkReply>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentorq::fuzz {

// A finished reply as the manager leaves one: status attribute, error code and
// a body that reads once. It stands in for the network, not for the manager.
class BytesReply : public QNetworkReply {
public:
    BytesReply(int status, QNetworkReply::NetworkError error, const QByteArray& body);

    void abort() override {}
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_body;
    qint64 m_offset = 0;
};

// The input: one byte picks the status (or none), one the error (mostly none),
// the rest is the body.
struct ReplyInput {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
};
ReplyInput DecodeReplyInput(const std::uint8_t* data, std::size_t size);
// Whether the reply counts as an answer whose body is read: no error, and a
// status in 2xx or none (a redirect Qt did not follow is no answer).
bool Answered(const ReplyInput& input);

// Qt's reading of a body, or nothing where it fails. A body that repeats a
// name of an object or array is not given to Qt (it would leak): the library
// turns it down, and LeakSanitizer checks that it turns down every such body.
std::optional<QJsonDocument> QtRead(const QByteArray& body);

// The envelope a reply that should succeed carries, with its data; nothing for
// one that should fail (an error, a body that is no JSON object, a code other
// than "success").
std::optional<QJsonObject> ExpectedEnvelopeData(const ReplyInput& input, QJsonValue& data);

// Records what the library logs from here on, at every level.
void StartLogTap();
std::vector<QString> TakeLog();

// Aborts unless the logged copy of a body that parsed is the body with every
// data.formParameters value, and nothing else, replaced by "***".
void CheckLoggedBodyMasked(const QByteArray& body, const std::vector<QString>& log);

// Whether name a comes before name b in the record: by code points (the order
// of their UTF-8 bytes) on every platform, surrogate pairs decoded where
// wchar_t holds UTF-16.
bool CodePointBefore(const std::wstring& a, const std::wstring& b);

// Aborts with a message when the invariant fails.
void Require(bool invariant, const char* what);

} // namespace zentorq::fuzz
