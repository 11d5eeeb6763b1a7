/*
 * Reads a list of paths in blocks of 64 KiB and cuts it into records at a newline or a NUL. Bytes
 * gather in record until the end byte comes, then take checks, decodes and stores the record. The
 * first failure ends the read with an error text, so a caller never gets part of a list.
 */
#include "PathList.h"

#include <QFile>
#include <QTextCodec>

#include <cstdio>

std::optional<QStringList> ReadPathList(const QString& file, bool null, QString* error)
{
    const bool standardInput = file == QLatin1String("-");
    const QString name = standardInput ? QStringLiteral("standard input") : file;
    QFile input(file);
    const bool opened = standardInput ? input.open(stdin, QIODevice::ReadOnly) : input.open(QIODevice::ReadOnly);
    if (!opened) {
        *error = QStringLiteral("cannot read the list %1: %2").arg(name, input.errorString());
        return std::nullopt;
    }
    const char end = null ? '\0' : '\n';
    QTextCodec* utf8 = QTextCodec::codecForName("UTF-8");
    QStringList paths;
    QByteArray record;
    // Comments and empty records count too, so the number in a message matches the line an editor
    // shows.
    qint64 number = 0; // of the records taken
    const auto tooLong = [&] {
        *error = QStringLiteral("the list %1: %2 %3 is longer than %4 bytes")
                     .arg(name, null ? QStringLiteral("path") : QStringLiteral("line"))
                     .arg(number + 1)
                     .arg(kMaxPathBytes);
    };
    const auto take = [&]() -> bool {
        // Done before the length check: 4096 bytes and a CR are 4097 in record, yet the path is
        // within the bound.
        if (!null && record.endsWith('\r'))
            record.chop(1);
        if (record.size() > kMaxPathBytes) {
            tooLong();
            return false;
        }
        // Raised only after the length check, which is why tooLong names number + 1 and the later
        // messages number.
        ++number;
        if (record.isEmpty() || (!null && record.startsWith('#')))
            return true;
        if (paths.size() >= kMaxPaths) {
            *error = QStringLiteral("the list %1 holds more than %2 paths").arg(name).arg(kMaxPaths);
            return false;
        }
        // The state tells of bad bytes (invalidChars) and of a sequence cut off at the end of the
        // record (remainingChars), which would otherwise pass as a replacement character or
        // vanish.
        QTextCodec::ConverterState state;
        const QString path = utf8->toUnicode(record.constData(), int(record.size()), &state);
        if (state.invalidChars > 0 || state.remainingChars > 0 || path.contains(QChar(0))) {
            *error = QStringLiteral("the list %1: %2 %3 is not valid UTF-8")
                         .arg(name, null ? QStringLiteral("path") : QStringLiteral("line"))
                         .arg(number);
            return false;
        }
        paths << path;
        return true;
    };
    char buffer[64 * 1024];
    for (;;) {
        const qint64 got = input.read(buffer, sizeof buffer);
        if (got < 0) {
            *error = QStringLiteral("cannot read the list %1: %2").arg(name, input.errorString());
            return std::nullopt;
        }
        if (got == 0)
            break;
        for (qint64 i = 0; i < got; ++i) {
            if (buffer[i] == end) {
                if (!take())
                    return std::nullopt;
                record.clear();
            } else if (record.size() > kMaxPathBytes) { // one more kept: a CR may follow
                // The record so far is kept only up to its bound: a list with no end of line holds no more.
                tooLong();
                return std::nullopt;
            } else {
                record += buffer[i];
            }
        }
    }
    // A last record without its end byte still counts; after a final newline record is empty and
    // nothing is added.
    if (!record.isEmpty() && !take())
        return std::nullopt;
    return paths;
}
