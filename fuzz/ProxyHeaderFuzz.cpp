// The opening bytes of a connection from a balancer through the service's
// PROXY header parser. Invariants: a header taken is within its bound and the
// bytes given; every shorter prefix needs more or ends as the whole does; the
// header alone reads as it does with the request behind it; nothing thrown.

#include "PyloStoreService/ProxyHeader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

using zentorq::storeservice::ParseProxyHeader;
using zentorq::storeservice::ProxyHeader;

namespace {

void Require(bool condition, const char* invariant)
{
    if (!condition) {
        std::fprintf(stderr, "invariant: %s\n", invariant);
        std::abort();
    }
}

// On a copy of exactly size bytes, so a read past them is the sanitizer's to catch.
ProxyHeader Parse(const std::uint8_t* data, std::size_t size)
{
    const std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
    if (size > 0)
        std::memcpy(copy.get(), data, size);
    return ParseProxyHeader(std::string_view(copy.get(), size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const ProxyHeader whole = Parse(data, size);
    using Status = ProxyHeader::Status;
    if (whole.status == Status::NeedMore)
        Require(size < ProxyHeader::kMaxBinary, "more is needed only within the bound");
    if (whole.status == Status::Done) {
        Require(whole.length > 0 && whole.length <= size, "a header within the bytes given");
        Require(whole.length <= (data[0] == 'P' ? ProxyHeader::kMaxText : ProxyHeader::kMaxBinary),
                "a header within its bound");
        const ProxyHeader alone = Parse(data, whole.length);
        Require(alone.status == Status::Done && alone.length == whole.length && alone.source == whole.source,
                "the header alone reads as with what follows");
    }
    for (std::size_t cut = 0; cut < size && cut <= ProxyHeader::kMaxBinary; ++cut) {
        const ProxyHeader prefix = Parse(data, cut);
        if (whole.status == Status::Done && cut >= whole.length)
            break;
        Require(prefix.status == Status::NeedMore || prefix.status == whole.status,
                "a prefix needs more or ends as the whole does");
    }
    return 0;
}
