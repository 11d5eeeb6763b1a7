/*
 * Serves one answer at a time: Open() sets the header and range, each NextChunk() moves the range
 * on by what was read, and Finish() drops both but keeps the chunk buffer for the next answer.
 */
#include "PyloStoreService/FileAnswer.h"

#include <algorithm>

#include <unistd.h>

namespace zentorq::storeservice {

namespace {

constexpr size_t kFileChunk = 256 * 1024;

} // namespace

FileAnswer::~FileAnswer() { CloseFile(); }

void FileAnswer::CloseFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void FileAnswer::Open(http::response<http::empty_body> header, int fd, std::uint64_t offset, std::uint64_t length,
                      bool withBody)
{
    CloseFile();
    m_fd = fd;
    m_offset = offset;
    m_left = withBody ? length : 0;
    m_length = m_left;
    // The full length even for a HEAD, whose m_left is 0, so Done() holds at once.
    header.content_length(length);
    m_header = std::make_unique<http::response<http::empty_body>>(std::move(header));
    m_serializer = std::make_unique<http::response_serializer<http::empty_body>>(*m_header);
}

std::optional<boost::asio::const_buffer> FileAnswer::NextChunk()
{
    if (m_chunk.empty())
        m_chunk.resize(kFileChunk);
    // With 600 KiB left, full reads give 256, 256 and 88 KiB.
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(m_left, m_chunk.size()));
    const ssize_t got = ::pread(m_fd, m_chunk.data(), want, static_cast<off_t>(m_offset));
    // Zero means the file ended before the promised length. Calling this once Done() would look
    // the same, so check that first.
    if (got <= 0)
        return std::nullopt;
    m_offset += static_cast<std::uint64_t>(got);
    m_left -= static_cast<std::uint64_t>(got);
    return boost::asio::const_buffer(m_chunk.data(), static_cast<size_t>(got));
}

void FileAnswer::Finish()
{
    // The serializer refers to *m_header, so it goes first.
    m_serializer.reset();
    m_header.reset();
    CloseFile();
}

// The swap frees the capacity, which clear() would keep; NextChunk() allocates it again.
void FileAnswer::Release() { std::vector<char>().swap(m_chunk); }

} // namespace zentorq::storeservice
