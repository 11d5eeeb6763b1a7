#pragma once

#include <cstddef>
#include <memory>

namespace zentorq::storeservice {

// Handler memory straight from operator new: Asio's per-thread recycling would give an idle
// connection's one-byte read the block of the answer's write before it, three times its size.
template <typename T>
struct FreshAllocator {
    using value_type = T;
    FreshAllocator() = default;
    template <typename U>
    explicit FreshAllocator(const FreshAllocator<U>&) noexcept
    {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
    friend bool operator==(const FreshAllocator&, const FreshAllocator&) { return true; }
    friend bool operator!=(const FreshAllocator&, const FreshAllocator&) { return false; }
};

} // namespace zentorq::storeservice
