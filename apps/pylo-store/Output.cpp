/*
 * Writes each message as one flushed block of UTF-8, whatever the locale, so output on the two
 * streams appears in the order it was issued.
 */
#include "Output.h"

#include <QByteArray>
#include <QJsonDocument>

#include <cstdio>

namespace {

void Write(std::FILE* stream, const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

void Output::Line(const QString& text) const { Write(stdout, text.toUtf8() + '\n'); }

void Output::Object(const QJsonObject& object) const
{
    Write(stdout, QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}

void Output::Complain(const QString& message) { Write(stderr, "pylo-store: " + message.toUtf8() + '\n'); }

void Output::Summary(const QString& text) { Write(stderr, text.toUtf8() + '\n'); }

// In JSON mode this uses up the run's single object, so the caller must not print another one
// afterwards.
void Output::Error(const QString& message) const
{
    Complain(message);
    if (m_json)
        Object(QJsonObject{{QStringLiteral("error"), message}});
}
