#include "PyloStoreService/TokenMask.h"

#include <algorithm>

namespace zentorq::storeservice {
namespace {

const std::string_view kReplacement = "[redacted]";

// The low part bytes of a rolling window; a piece of 8 bytes fills the word.
std::uint64_t WindowMask(size_t part) { return part >= 8 ? ~std::uint64_t(0) : (std::uint64_t(1) << (8 * part)) - 1; }

} // namespace

TokenMask::TokenMask(const std::string& token) : m_part(std::min(kMinPart, token.size()))
{
    if (m_part == 0)
        return;
    // Packed into one word each, so a look-up costs a binary search, whatever the token's length.
    const std::uint64_t window = WindowMask(m_part);
    std::uint64_t piece = 0;
    for (size_t i = 0; i < token.size(); ++i) {
        piece = ((piece << 8) | static_cast<unsigned char>(token[i])) & window;
        if (i + 1 >= m_part)
            m_parts.push_back(piece);
    }
    std::sort(m_parts.begin(), m_parts.end());
    m_parts.erase(std::unique(m_parts.begin(), m_parts.end()), m_parts.end());
}

bool TokenMask::Holds(std::uint64_t piece) const { return std::binary_search(m_parts.begin(), m_parts.end(), piece); }

void TokenMask::Append(std::string& out, std::string_view text) const
{
    if (m_part == 0 || text.size() < m_part) {
        out.append(text.data(), text.size());
        return;
    }
    const std::uint64_t window = WindowMask(m_part);
    size_t copied = 0;       // text before this is in out
    size_t stretchBegin = 0; // the masked stretch being grown: [stretchBegin, stretchEnd)
    size_t stretchEnd = 0;   // 0 while there is none
    const auto flush = [&] {
        out.append(text.data() + copied, stretchBegin - copied);
        out += kReplacement;
        copied = stretchEnd;
    };
    std::uint64_t piece = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        piece = ((piece << 8) | static_cast<unsigned char>(text[i])) & window;
        if (i + 1 < m_part || !Holds(piece))
            continue;
        const size_t begin = i + 1 - m_part;
        if (stretchEnd != 0 && begin <= stretchEnd) {
            stretchEnd = i + 1; // touching or overlapping: one stretch
            continue;
        }
        if (stretchEnd != 0)
            flush();
        stretchBegin = begin;
        stretchEnd = i + 1;
    }
    if (stretchEnd != 0)
        flush();
    out.append(text.data() + copied, text.size() - copied);
}

} // namespace zentorq::storeservice
