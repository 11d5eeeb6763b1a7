/*
 * Looks up an answer header in any case by lowering the name; the first match wins, otherwise
 * empty.
 */
#include "PyloUpload/StoragePost.h"

namespace zentorq {

QByteArray StoragePost::Header(const QByteArray& name) const
{
    const QByteArray lower = name.toLower();
    for (const auto& [key, value] : m_headers) {
        if (key == lower)
            return value;
    }
    return QByteArray();
}

} // namespace zentorq
