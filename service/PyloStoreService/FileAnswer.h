#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zentorq::storeservice {

namespace http = boost::beast::http;

// An object's bytes as an answer: its header, then a range of an open file read a chunk at
// a time, so that a large object never sits in memory. The session writes what it gives.
class FileAnswer {
public:
    FileAnswer() = default;
    ~FileAnswer();
    FileAnswer(const FileAnswer&) = delete;
    FileAnswer& operator=(const FileAnswer&) = delete;

    // Takes fd. The header announces length bytes; with a body they follow from offset (a HEAD has none).
    void Open(http::response<http::empty_body> header, int fd, std::uint64_t offset, std::uint64_t length,
              bool withBody);
    http::response_serializer<http::empty_body>& Header() { return *m_serializer; }
    // The whole body has been handed out.
    bool Done() const { return m_left == 0; }
    // From Open() until Finish().
    bool Active() const { return m_serializer != nullptr; }
    // The bytes that follow the header: its length, none for a HEAD.
    std::uint64_t BodyLength() const { return m_length; }
    // The next piece of the body, valid until the next call; none when the file could not be read.
    std::optional<boost::asio::const_buffer> NextChunk();
    // Lets go of the header and the file once the answer is written.
    void Finish();
    // Gives the chunk's room back while the connection is idle.
    void Release();

private:
    void CloseFile();

    std::unique_ptr<http::response<http::empty_body>> m_header;
    std::unique_ptr<http::response_serializer<http::empty_body>> m_serializer;
    int m_fd = -1;
    std::uint64_t m_offset = 0;
    std::uint64_t m_left = 0;
    std::uint64_t m_length = 0;
    std::vector<char> m_chunk;
};

} // namespace zentorq::storeservice
