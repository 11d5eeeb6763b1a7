#pragma once

#include <cstdint>

namespace zentorq::storeservice {

// An answer whose body was not written whole (its reader too slow or gone, its file unreadable):
// how much of the body went out of the length its header announced.
struct CutAnswer {
    std::uint64_t sent = 0;
    std::uint64_t length = 0;
};

} // namespace zentorq::storeservice
