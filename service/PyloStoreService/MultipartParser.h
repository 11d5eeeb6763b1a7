#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zentorq::storeservice {

// What one part's headers said.
struct MultipartPart {
    std::string name;     // from Content-Disposition, as sent
    std::string filename; // empty when the part has none
    bool hasFilename = false;
    std::string contentType;
};

struct MultipartLimits {
    size_t maxBoundary = 70; // RFC 2046
    size_t maxPreamble = 1024;
    size_t maxPartHeader = 8 * 1024;
    size_t maxParts = 256;
};

// A multipart/form-data body parsed as it arrives, in pieces of any size.
// Holds at most one part-header block and a delimiter's length of data.
class MultipartParser {
public:
    struct Handler {
        // false stops the parse (Stopped()).
        std::function<bool(const MultipartPart&)> partBegin;
        std::function<bool(std::string_view data)> partData;
        std::function<bool()> partEnd;
    };

    MultipartParser(const std::string& boundary, Handler handler, MultipartLimits limits = {});

    // The boundary parameter of a Content-Type value; empty when there is none.
    static std::string BoundaryOf(std::string_view contentType);

    // Consumes data; false once the body is malformed, a handler stopped it or a limit was passed.
    bool Feed(std::string_view data);
    // True once the closing delimiter was seen; what follows it is ignored.
    bool Done() const { return m_state == State::Epilogue; }
    bool Failed() const { return m_state == State::Failed; }
    bool Stopped() const { return m_stopped; }
    const char* Error() const { return m_error; }

private:
    enum class State { Preamble, AfterDelimiter, Headers, Body, Epilogue, Failed };

    bool Fail(const char* why);
    bool ParseHeaders(std::string_view block);
    bool Step();

    std::string m_delimiter; // CRLF "--" boundary
    Handler m_handler;
    MultipartLimits m_limits;
    State m_state = State::Preamble;
    std::string m_buffer; // bytes not yet consumed
    size_t m_parts = 0;
    size_t m_preamble = 0;
    bool m_stopped = false;
    const char* m_error = nullptr;
};

} // namespace zentorq::storeservice
