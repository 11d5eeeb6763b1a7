#include "PyloUpload/internal/BlockChecksum.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <nmmintrin.h>
#define ZENTORQ_CRC32C 1
#endif

namespace zentorq {

namespace {

#ifdef ZENTORQ_CRC32C
// Asked once, on first use: whatever static initialisation hashes first gets the same answer.
bool Hardware()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.2") != 0;
    }();
    return has;
}

// Whole groups only: lane i takes the i-th word of every group.
__attribute__((target("sse4.2"))) void Groups(std::uint64_t* lanes, const unsigned char* data, std::size_t groups)
{
    std::uint64_t a = lanes[0], b = lanes[1], c = lanes[2];
    for (; groups > 0; --groups, data += 24) {
        std::uint64_t u, v, w;
        std::memcpy(&u, data, 8);
        std::memcpy(&v, data + 8, 8);
        std::memcpy(&w, data + 16, 8);
        a = _mm_crc32_u64(a, u);
        b = _mm_crc32_u64(b, v);
        c = _mm_crc32_u64(c, w);
    }
    lanes[0] = a;
    lanes[1] = b;
    lanes[2] = c;
}

// The group left over at the end: its whole words go to their lanes, the
// last bytes to the lane after them; then the lanes fold into one value.
__attribute__((target("sse4.2"))) std::uint32_t Fold(const std::uint64_t* lanes, const unsigned char* rest,
                                                     std::size_t length)
{
    std::uint64_t folded[3] = {lanes[0], lanes[1], lanes[2]};
    std::size_t lane = 0;
    for (; length >= 8; length -= 8, rest += 8, ++lane) {
        std::uint64_t word;
        std::memcpy(&word, rest, 8);
        folded[lane] = _mm_crc32_u64(folded[lane], word);
    }
    std::uint32_t tail = std::uint32_t(folded[lane]);
    for (; length > 0; --length, ++rest)
        tail = _mm_crc32_u8(tail, *rest);
    folded[lane] = tail;
    return ~_mm_crc32_u32(_mm_crc32_u32(std::uint32_t(folded[0]), std::uint32_t(folded[1])), std::uint32_t(folded[2]));
}
#else
bool Hardware() { return false; }
void Groups(std::uint64_t*, const unsigned char*, std::size_t) {}
std::uint32_t Fold(const std::uint64_t*, const unsigned char*, std::size_t) { return 0; }
#endif

} // namespace

void BlockChecksum::Add(const char* data, std::size_t length)
{
    if (!Hardware()) {
        m_zlib = crc32_z(m_zlib, reinterpret_cast<const Bytef*>(data), z_size_t(length));
        return;
    }
    auto bytes = reinterpret_cast<const unsigned char*>(data);
    if (m_carried > 0) {
        const std::size_t more = std::min(length, kGroup - m_carried);
        std::memcpy(m_carry + m_carried, bytes, more);
        m_carried += more;
        bytes += more;
        length -= more;
        if (m_carried < kGroup)
            return;
        Groups(m_lanes, m_carry, 1);
        m_carried = 0;
    }
    const std::size_t groups = length / kGroup;
    Groups(m_lanes, bytes, groups);
    m_carried = length - groups * kGroup;
    std::memcpy(m_carry, bytes + groups * kGroup, m_carried);
}

std::uint32_t BlockChecksum::Value() const
{
    if (!Hardware())
        return std::uint32_t(m_zlib);
    return Fold(m_lanes, m_carry, m_carried);
}

} // namespace zentorq
