#pragma once

#include <QByteArray>

#include <utility>
#include <vector>

namespace zentorq::test {

// The boundary that a request's head gives in its Content-Type (quotes
// dropped); empty when there is none.
inline QByteArray MultipartBoundary(const QByteArray& head)
{
    const int boundaryAt = int(head.indexOf("boundary="));
    if (boundaryAt < 0)
        return {};
    QByteArray boundary = head.mid(boundaryAt + 9);
    const int lineEnd = int(boundary.indexOf('\r'));
    boundary = boundary.left(lineEnd < 0 ? boundary.size() : lineEnd);
    if (boundary.startsWith('"'))
        boundary = boundary.mid(1, boundary.size() - 2);
    return boundary;
}

// The parts of a multipart/form-data body: each part's head and value.
struct Multipart {
    bool closed = false; // ends with the closing delimiter
    std::vector<std::pair<QByteArray, QByteArray>> parts;
};

// Parts only of a body that opens with the delimiter of head's boundary.
inline Multipart ParseMultipart(const QByteArray& head, const QByteArray& body)
{
    Multipart result;
    const QByteArray boundary = MultipartBoundary(head);
    if (boundary.isEmpty())
        return result;
    const QByteArray delimiter = "--" + boundary;
    result.closed = body.endsWith("\r\n" + delimiter + "--\r\n");
    int from = int(body.indexOf(delimiter));
    if (from != 0)
        return result;
    while (true) {
        const int next = int(body.indexOf("\r\n" + delimiter, from + delimiter.size()));
        if (next < 0)
            break;
        const QByteArray part = body.mid(from + delimiter.size() + 2, next - from - delimiter.size() - 2);
        const int split = int(part.indexOf("\r\n\r\n"));
        result.parts.emplace_back(part.left(split), part.mid(split + 4));
        from = next + 2;
    }
    return result;
}

} // namespace zentorq::test
