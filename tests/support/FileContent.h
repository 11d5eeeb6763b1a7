#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

namespace zentorq::test {

// Bytes of a test file: size bytes of a pattern that differs by seed.
inline QByteArray Content(int size, char seed)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] =
            char((unsigned(i) * 131u + unsigned(seed) * 7u) & 0xffu); // unsigned: past 16 MiB i * 131 overflows an int
    return bytes;
}

// The lower-case hex MD5 of bytes, as the store names them.
inline QString Md5(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

} // namespace zentorq::test
