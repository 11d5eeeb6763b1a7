#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace zentorq::storeservice {

namespace http = boost::beast::http;

struct ParserLimits {
    std::uint32_t headerLimit = 16 * 1024; // request line and header block
    size_t maxHeaderLines = 100;
    std::uint64_t bodyLimit = 0;
    // The read buffer, so the largest line or block that is waited for whole (header, chunk line, trailer).
    size_t bufferLimit = 64 * 1024;
    size_t maxChunkExtension = 4 * 1024;
    size_t maxTrailer = 8 * 1024; // every trailer field, names and values
};

// One request as its bytes arrive: Beast's parser under the service's bounds
// and framing rules, the same for the network and for the fuzz target.
// Everything it holds is bounded: a read buffer of bufferLimit bytes holds
// the largest line or block it waits for whole (header, chunk line, trailer).
class RequestParser {
public:
    using Request = http::request<http::buffer_body>;

    explicit RequestParser(const ParserLimits& limits);
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;
    ~RequestParser() = default;

    // A read buffer that never grows past the limit.
    static boost::beast::flat_buffer MakeBuffer(const ParserLimits& limits)
    {
        return boost::beast::flat_buffer(limits.bufferLimit);
    }
    // How much a read may add to buffer; 0 once it is full.
    static size_t ReadRoom(const boost::beast::flat_buffer& buffer);

    // Consumes what it can of buffer: the header, then up to room body bytes
    // written to body. Returns the body bytes written. Never throws.
    size_t Parse(boost::beast::flat_buffer& buffer, char* body, size_t room);

    const Request& Message() const { return m_parser.get(); }
    bool HeaderDone() const { return m_parser.is_header_done() || m_bodyTooLarge; }
    bool Done() const { return m_refusal == 0 && m_parser.is_done(); }
    // The status the request is refused with (400, 431, 501) once it broke a rule or a bound; 0 otherwise.
    unsigned Refusal() const { return m_refusal; }
    // The declared or chunked body is longer than the body limit; the rest is never parsed.
    bool BodyTooLarge() const { return m_bodyTooLarge; }
    // Parse cannot go on without more bytes, and buffer has room for them.
    bool NeedsMore(const boost::beast::flat_buffer& buffer) const;
    // What is left of a declared body; nothing for chunked bodies and before Beast has the header.
    std::optional<std::uint64_t> ContentLength() const
    {
        if (!m_parser.is_header_done())
            return std::nullopt;
        const auto length = m_parser.content_length();
        return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
    }

private:
    void CheckHeader();
    void CheckTrailer();

    http::request_parser<http::buffer_body> m_parser;
    ParserLimits m_limits;
    size_t m_headerFields = 0;
    size_t m_headerBytes = 0;
    std::uint64_t m_chunkLeft = 0; // of the current chunk's data, not yet parsed
    size_t m_chunkMark = 0;        // the body room left when the count above was last right
    bool m_lastChunk = false;
    unsigned m_refusal = 0;
    bool m_bodyTooLarge = false;
    bool m_blocked = false; // the last Parse wanted more bytes
    std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)> m_onChunk;
};

} // namespace zentorq::storeservice
