/*
 * Decodes UTF-8 and cuts it into pieces short enough for one console write each.
 */
#include "ConsoleText.h"

QStringList ConsolePieces(const QByteArray& utf8, int maxUnits)
{
    const QString text = QString::fromUtf8(utf8);
    QStringList pieces;
    for (int start = 0; start < text.size();) {
        int length = qMin(maxUnits, text.size() - start);
        // With maxUnits 2, "a" and an emoji give pieces of 1 and 2 units. A limit of 2 or more
        // keeps length above zero here, so the loop advances.
        if (start + length < text.size() && text.at(start + length - 1).isHighSurrogate())
            --length;
        pieces << text.mid(start, length);
        start += length;
    }
    return pieces;
}
