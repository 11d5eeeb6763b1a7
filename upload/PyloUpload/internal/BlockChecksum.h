#pragma once

#include <cstddef>
#include <cstdint>

namespace zentorq {

// The checksum of one block of a file, fed in pieces of any size: CRC-32C in
// three lanes (8-byte words taken in turn) where the processor has the
// instruction, so the three chains run side by side beside the MD5; zlib's
// CRC-32 elsewhere. One process always uses the same kind, so sums taken by
// the hash pass compare with those of the post.
class BlockChecksum {
public:
    void Add(const char* data, std::size_t length);
    // Of everything added since construction or the last Reset().
    std::uint32_t Value() const;
    void Reset() { *this = BlockChecksum(); }

private:
    static constexpr std::size_t kGroup = 24; // three lanes of 8 bytes
    std::uint64_t m_lanes[3] = {~std::uint64_t(0) >> 32, ~std::uint64_t(0) >> 32, ~std::uint64_t(0) >> 32};
    unsigned char m_carry[kGroup] = {}; // a group begun and not yet whole
    std::size_t m_carried = 0;
    unsigned long m_zlib = 0; // zlib's CRC-32 of nothing; runs where there is no CRC-32C instruction
};

} // namespace zentorq
