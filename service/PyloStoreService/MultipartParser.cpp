/*
 * Splits a form body into parts with a state machine over a small buffer. Feed appends the new
 * bytes and repeats Step, which consumes what it can and moves from the preamble to a delimiter,
 * then through headers and data to the next delimiter, until the closing one. The handlers run
 * inside Feed: partBegin once the headers are read, partData for each stretch of data, partEnd at
 * the delimiter that follows. A failure is final, and later input is refused.
 */
#include "PyloStoreService/MultipartParser.h"

#include "PyloStoreService/AsciiText.h"

#include <algorithm>

namespace zentorq::storeservice {

namespace {

// The most blanks accepted between a delimiter and its line end.
constexpr size_t kMaxPadding = 64;

// Parameters of a header value: `type; a=b; c="d"`. Calls found(name, value)
// for each; false on a malformed list.
template <typename Found>
bool ForEachParameter(std::string_view value, Found found)
{
    // What stands before the first semicolon is the caller's to check; a value without one has no
    // parameters and is well formed.
    size_t at = value.find(';');
    while (at != std::string_view::npos && at < value.size()) {
        ++at;
        while (at < value.size() && IsBlank(value[at]))
            ++at;
        // A semicolon at the very end is accepted: `form-data;` is no error.
        if (at == value.size())
            return true;
        const size_t equals = value.find('=', at);
        if (equals == std::string_view::npos)
            return false;
        const std::string_view name = TrimmedBlanks(value.substr(at, equals - at));
        at = equals + 1;
        while (at < value.size() && IsBlank(value[at]))
            ++at;
        std::string parameter;
        if (at < value.size() && value[at] == '"') {
            for (++at;; ++at) {
                if (at >= value.size())
                    return false;
                if (value[at] == '"')
                    break;
                // A backslash makes the next character literal, so `"a\"b"` gives a"b and the
                // inner quote does not end the value.
                if (value[at] == '\\' && at + 1 < value.size())
                    ++at;
                parameter += value[at];
            }
            // Whatever stands between the closing quote and the next semicolon is skipped.
            at = value.find(';', at + 1);
        } else {
            const size_t end = value.find(';', at);
            parameter =
                std::string(TrimmedBlanks(value.substr(at, end == std::string_view::npos ? value.npos : end - at)));
            at = end;
        }
        found(name, std::move(parameter));
    }
    return true;
}

} // namespace

// The delimiter includes the line end before the dashes, so that line end is not handed out as
// part data. A bad boundary shows as Failed() right after construction, and Feed then takes
// nothing.
MultipartParser::MultipartParser(const std::string& boundary, Handler handler, MultipartLimits limits)
    : m_delimiter("\r\n--" + boundary), m_handler(std::move(handler)), m_limits(limits), m_buffer("\r\n")
{
    // The first delimiter may open the body, so the buffer starts as if a line had just ended.
    if (boundary.empty() || boundary.size() > m_limits.maxBoundary)
        Fail("bad boundary");
}

// Another media type and a malformed parameter list give an empty string too, which the
// constructor then refuses as a boundary. If the parameter is repeated, the last one counts.
std::string MultipartParser::BoundaryOf(std::string_view contentType)
{
    const size_t semicolon = contentType.find(';');
    if (!EqualsIgnoringCase(TrimmedBlanks(contentType.substr(0, semicolon)), "multipart/form-data"))
        return {};
    std::string boundary;
    if (!ForEachParameter(contentType, [&](std::string_view name, std::string value) {
            if (EqualsIgnoringCase(name, "boundary"))
                boundary = std::move(value);
        }))
        return {};
    return boundary;
}

// Returns false so that callers can fail and leave in one statement; in Step that false also ends
// Feed's loop. Only the pointer is kept, so why must outlive the parser, as the literals passed
// here do.
bool MultipartParser::Fail(const char* why)
{
    m_state = State::Failed;
    m_error = why;
    m_buffer.clear();
    return false;
}

bool MultipartParser::Feed(std::string_view data)
{
    if (m_state == State::Failed)
        return false;
    if (m_state == State::Epilogue)
        return true;
    m_buffer.append(data.data(), data.size());
    // True from Step means that the state changed and the buffer may hold more to handle; false
    // means that it needs more input, reached the end or failed.
    while (Step()) {
    }
    return m_state != State::Failed;
}

// Takes the header lines without the blank line that ends them, and announces the part through
// partBegin only after all of them passed. An empty block fails for want of a Content-Disposition.
bool MultipartParser::ParseHeaders(std::string_view block)
{
    MultipartPart part;
    bool disposition = false;
    while (!block.empty()) {
        const size_t end = block.find("\r\n");
        const std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
        const size_t colon = line.find(':');
        // Folded lines are obsolete and no form sender writes them.
        if (colon == std::string_view::npos || colon == 0 || IsBlank(line.front()))
            return Fail("malformed part header");
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = TrimmedBlanks(line.substr(colon + 1));
        if (EqualsIgnoringCase(name, "Content-Disposition")) {
            if (disposition || !EqualsIgnoringCase(TrimmedBlanks(value.substr(0, value.find(';'))), "form-data"))
                return Fail("bad Content-Disposition");
            disposition = true;
            bool hasName = false;
            if (!ForEachParameter(value,
                                  [&](std::string_view parameter, std::string text) {
                                      if (EqualsIgnoringCase(parameter, "name")) {
                                          part.name = std::move(text);
                                          hasName = true;
                                      } else if (EqualsIgnoringCase(parameter, "filename")) {
                                          part.filename = std::move(text);
                                          // Kept apart from the name, so `filename=""` still
                                          // differs from no filename at all.
                                          part.hasFilename = true;
                                      }
                                  }) ||
                !hasName)
                return Fail("bad Content-Disposition");
        } else if (EqualsIgnoringCase(name, "Content-Type")) {
            part.contentType = std::string(value);
        }
    }
    if (!disposition)
        return Fail("part without Content-Disposition");
    // Counted before partBegin, so with a limit of 256 the 257th part fails without being
    // announced.
    if (++m_parts > m_limits.maxParts)
        return Fail("too many parts");
    if (m_handler.partBegin && !m_handler.partBegin(part)) {
        // Tells a handler's refusal from a malformed body, since both end in the Failed state.
        m_stopped = true;
        return Fail("stopped");
    }
    return true;
}

bool MultipartParser::Step()
{
    switch (m_state) {
    case State::Preamble: {
        const size_t at = m_buffer.find(m_delimiter);
        // The last bytes may be the start of a delimiter cut by the end of a piece, so one byte
        // less than its length stays. For boundary abc the delimiter has 7 bytes: of 10 bytes
        // without a match, 4 are skipped and 6 kept.
        const size_t skipped =
            at == std::string::npos ? m_buffer.size() - std::min(m_buffer.size(), m_delimiter.size() - 1) : at;
        m_preamble += skipped;
        // The line end the buffer starts with is not the peer's.
        if (m_preamble > m_limits.maxPreamble + 2)
            return Fail("preamble too long");
        if (at == std::string::npos) {
            m_buffer.erase(0, skipped);
            return false;
        }
        m_buffer.erase(0, at + m_delimiter.size());
        m_state = State::AfterDelimiter;
        return true;
    }
    case State::AfterDelimiter: {
        // Two bytes are needed to tell the closing dashes from a line end.
        if (m_buffer.size() < 2)
            return false;
        if (m_buffer.compare(0, 2, "--") == 0) {
            m_state = State::Epilogue;
            m_buffer.clear();
            return false;
        }
        // Transport padding is bounded as it arrives, with room for the CR of a CRLF still
        // arriving, so the answer is the same whatever the pieces.
        const size_t end = m_buffer.find("\r\n");
        // 64 blanks and a CR make 65 bytes, which may still turn out well; a 66th without a line
        // end cannot.
        if (end == std::string::npos)
            return m_buffer.size() > kMaxPadding + 1 ? Fail("junk after delimiter") : false;
        if (end > kMaxPadding || TrimmedBlanks(std::string_view(m_buffer).substr(0, end)).size() != 0)
            return Fail("junk after delimiter");
        m_buffer.erase(0, end + 2);
        m_state = State::Headers;
        return true;
    }
    case State::Headers: {
        size_t end = 0;
        size_t skip = 2;
        // A line end right away means no headers at all: the block is empty and only those two
        // bytes are consumed. Otherwise the block ends before an empty line, four bytes with the
        // line end ahead of it.
        if (m_buffer.compare(0, 2, "\r\n") != 0) {
            end = m_buffer.find("\r\n\r\n");
            skip = 4;
        }
        // Room for a terminator still arriving, so the bound is the same in any pieces.
        if (end == std::string::npos)
            return m_buffer.size() > m_limits.maxPartHeader + 3 ? Fail("part header too large") : false;
        if (end > m_limits.maxPartHeader)
            return Fail("part header too large");
        // A copy, because the buffer is erased before the block is parsed.
        const std::string block = m_buffer.substr(0, end);
        m_buffer.erase(0, end + skip);
        if (!ParseHeaders(block))
            return false;
        m_state = State::Body;
        return true;
    }
    case State::Body: {
        const size_t at = m_buffer.find(m_delimiter);
        // Without a delimiter, the tail that could still start one is kept back.
        const size_t data =
            at != std::string::npos ? at : m_buffer.size() - std::min(m_buffer.size(), m_delimiter.size() - 1);
        // The view points into the buffer and holds only during the call. An empty part gets no
        // partData, just partBegin and partEnd.
        if (data > 0 && m_handler.partData && !m_handler.partData(std::string_view(m_buffer.data(), data))) {
            m_stopped = true;
            return Fail("stopped");
        }
        if (at == std::string::npos) {
            m_buffer.erase(0, data);
            return false;
        }
        // The data before the delimiter was handed out above, so partEnd comes after the part's
        // last byte.
        m_buffer.erase(0, at + m_delimiter.size());
        if (m_handler.partEnd && !m_handler.partEnd()) {
            m_stopped = true;
            return Fail("stopped");
        }
        m_state = State::AfterDelimiter;
        return true;
    }
    case State::Epilogue:
    case State::Failed: return false;
    }
    return false;
}

} // namespace zentorq::storeservice
