#include "PyloStoreService/RequestParser.h"

#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <exception>
#include <string_view>

namespace zentorq::storeservice {

namespace beast = boost::beast;

RequestParser::RequestParser(const ParserLimits& limits) : m_limits(limits)
{
    // Beast's own header limit answers differently near it by how the bytes arrive: ours is
    // counted here, and Beast's only keeps a header within the buffer.
    m_parser.header_limit(static_cast<std::uint32_t>(std::max<size_t>(limits.bufferLimit, limits.headerLimit)));
    m_parser.body_limit(limits.bodyLimit);
    // Beast holds a chunk line whole but bounds it only by the buffer: the bound of its own is ours.
    m_onChunk = [this](std::uint64_t size, beast::string_view extensions, beast::error_code& error) {
        if (extensions.size() > m_limits.maxChunkExtension)
            error = http::error::bad_chunk_extension;
        m_chunkLeft = size;
        m_chunkMark = m_parser.get().body().size;
        m_lastChunk = size == 0;
    };
    m_parser.on_chunk_header(m_onChunk);
}

namespace {

// Beast reads a quoted chunk extension value past the end of its line, to the end of
// whatever has arrived, so such a line parses differently by how the bytes are split. No
// client sends one: a chunk line with a quote is refused before Beast sees it.
bool QuotedChunkLine(const beast::flat_buffer& buffer)
{
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (data.compare(0, 2, "\r\n") == 0)
        data.remove_prefix(2);
    return data.substr(0, data.find('\n')).find('"') != std::string_view::npos;
}

// The unparsed bytes start with the last chunk's line ([CRLF] 1*"0" [ext] CRLF): what waits is its trailer.
bool AtLastChunk(const beast::flat_buffer& buffer)
{
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    size_t at = data.compare(0, 2, "\r\n") == 0 ? 2 : 0;
    const size_t zeros = at;
    while (at < data.size() && data[at] == '0')
        ++at;
    return at > zeros && at < data.size() &&
           (data[at] == ';' || data[at] == '\r' || data[at] == ' ' || data[at] == '\t');
}

// Beast asserts five bytes when it looks again at a last chunk line it has seen whole
// (parse_chunk_header): one seen in fewer, "0\r\n" then the trailer's first byte, aborts an
// assertions-on build. Such a line is held back until five bytes are at hand; a complete body
// from here on holds at least "0\r\n\r\n", and Beast without assertions ends the same way.
bool ShortLastChunkLine(const beast::flat_buffer& buffer)
{
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (data.size() >= 5)
        return false;
    const size_t digits = std::min(data.find_first_not_of("0123456789abcdefABCDEF"), data.size());
    return digits > 0 && data.find_first_not_of('0') >= digits && data.find("\r\n", digits) != std::string_view::npos;
}

} // namespace

size_t RequestParser::ReadRoom(const beast::flat_buffer& buffer) { return buffer.max_size() - buffer.size(); }

bool RequestParser::NeedsMore(const beast::flat_buffer& buffer) const
{
    return m_refusal == 0 && !m_bodyTooLarge && !m_parser.is_done() && m_blocked && ReadRoom(buffer) > 0;
}

size_t RequestParser::Parse(beast::flat_buffer& buffer, char* body, size_t room)
{
    size_t written = 0;
    m_blocked = false;
    if (m_refusal != 0 || m_bodyTooLarge || m_parser.is_done())
        return 0;
    try {
        for (;;) {
            const bool inBody = m_parser.is_header_done();
            if (inBody) {
                if (written == room)
                    return written;
                m_parser.get().body().data = body + written;
                m_parser.get().body().size = room - written;
            }
            if (buffer.size() == 0) {
                m_blocked = true;
                return written;
            }
            const bool atChunkLine = inBody && m_parser.chunked() && m_chunkLeft == 0 && !m_lastChunk;
            if (atChunkLine && QuotedChunkLine(buffer)) {
                m_refusal = 400;
                return written;
            }
            if (atChunkLine && ShortLastChunkLine(buffer)) {
                m_blocked = true;
                if (ReadRoom(buffer) == 0)
                    m_refusal = 431;
                return written;
            }
            if (inBody)
                m_chunkMark = m_parser.get().body().size;
            beast::error_code error;
            const size_t used = m_parser.put(buffer.data(), error);
            buffer.consume(used);
            // The chunk's data taken since its line (or since this put began).
            if (inBody)
                m_chunkLeft -= std::min<std::uint64_t>(m_chunkLeft, m_chunkMark - m_parser.get().body().size);
            if (!inBody)
                m_headerBytes += used;
            if (inBody)
                written = room - m_parser.get().body().size;
            // A declared length past the limit stops Beast before it calls the header done; it is whole all the same.
            if (!inBody && (m_parser.is_header_done() || error == http::error::body_limit)) {
                if (m_headerBytes > m_limits.headerLimit) {
                    m_refusal = 431;
                    return written;
                }
                CheckHeader();
                if (m_refusal != 0)
                    return written;
            }
            if (error == http::error::body_limit) {
                m_bodyTooLarge = true;
                return written;
            }
            if (error == http::error::need_more) {
                m_blocked = true;
                // No end of the header among these bytes: it ends past the limit.
                if (!inBody && m_headerBytes + buffer.size() > m_limits.headerLimit + 3) {
                    m_refusal = 431;
                    return written;
                }
                // What is waited for whole does not fit: a header past its limit, a chunk line or trailer past any.
                if (ReadRoom(buffer) == 0)
                    m_refusal = !inBody || AtLastChunk(buffer) ? 431 : 400;
                return written;
            }
            if (error == http::error::need_buffer)
                continue; // the body's room is full, or only framing was read
            if (error) {
                m_refusal = error == http::error::header_limit ? 431 : 400;
                return written;
            }
            if (m_parser.is_done()) {
                CheckTrailer();
                return written;
            }
            if (!inBody)
                return written; // the header: the caller looks at it before any body is read
            if (used == 0)
                return written;
        }
    } catch (const std::exception&) {
        // Beast throws where a field passes its own limits (64 KiB); the buffer's bound keeps
        // that from happening, and this keeps it to one refused request if it ever does.
        m_refusal = 400;
    }
    return written;
}

void RequestParser::CheckHeader()
{
    const Request& header = m_parser.get();
    m_headerFields = static_cast<size_t>(std::distance(header.begin(), header.end()));
    if (m_headerFields > m_limits.maxHeaderLines) {
        m_refusal = 431;
        return;
    }
    // RFC 9112 6.3: a body is framed by chunked or not at all; any other final coding leaves its
    // end to a guess, which is how a second request gets smuggled inside the first.
    size_t codings = 0;
    for (const auto& field : header) {
        if (field.name() != http::field::transfer_encoding)
            continue;
        for (const auto& coding : http::token_list(field.value())) {
            (void)coding;
            ++codings;
        }
    }
    if (header.find(http::field::transfer_encoding) == header.end())
        return;
    if (!m_parser.chunked() || header.version() < 11)
        m_refusal = 400;
    else if (codings != 1)
        m_refusal = 501; // a coding under chunked that is never undone here
}

void RequestParser::CheckTrailer()
{
    const Request& message = m_parser.get();
    size_t index = 0;
    size_t bytes = 0;
    for (const auto& field : message) {
        if (index++ < m_headerFields)
            continue;
        bytes += field.name_string().size() + field.value().size() + 4;
    }
    if (bytes > m_limits.maxTrailer)
        m_refusal = 431;
}

} // namespace zentorq::storeservice
