/*
 * Turns results and failures into bytes on stdout and stderr. Text meant for people passes through
 * Escaped first, while help text goes out unchanged and JSON relies on the escaping of its own
 * writer. Error builds on the other methods: the message goes to stderr through Complain, then
 * once more through Object when a JSON mode is on.
 */
#include "Output.h"

#include "Terminal.h"

#include <QByteArray>
#include <QJsonDocument>

#include <cstdio>

QString Output::Escaped(const QString& text)
{
    QString out;
    out.reserve(text.size());
    const auto hex = [&out](const char* prefix, uint value, int digits) {
        out += QLatin1String(prefix) + QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0'));
    };
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const ushort u = c.unicode();
        if (u == '\n')
            out += QLatin1String("\\n");
        else if (u == '\t')
            out += QLatin1String("\\t");
        else if (u == '\r')
            out += QLatin1String("\\r");
        else if (u < 0x20 || u == 0x7f)
            hex("\\x", u, 2);
        else if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            // Both halves are copied in one step; the extra ++i keeps the low half from being
            // taken as a lone surrogate in the next round.
            out += c;
            out += text.at(++i);
        } else if ((u >= 0x80 && u <= 0x9f) || c.isSurrogate()) // a lone surrogate has no UTF-8 form
            hex("\\u", u, 4);
        else
            out += c;
    }
    return out;
}

void Output::Line(const QString& text) const { WriteText(stdout, Escaped(text).toUtf8() + '\n'); }

void Output::Help(const QString& text) const { WriteText(stdout, text.toUtf8()); }

void Output::Object(const QJsonObject& object) const
{
    WriteText(stdout, QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}

void Output::Complain(const QString& message) { WriteText(stderr, "pylo-store: " + Escaped(message).toUtf8() + '\n'); }

void Output::Summary(const QString& text) { WriteText(stderr, Escaped(text).toUtf8() + '\n'); }

void Output::Error(const QString& message) const
{
    Complain(message);
    if (m_json)
        Object(QJsonObject{{QStringLiteral("error"), message}});
    else if (m_jsonLines)
        Object(QJsonObject{{QStringLiteral("event"), QStringLiteral("error")}, {QStringLiteral("error"), message}});
}
