#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace zentorq::storeservice {

// The PROXY protocol header a balancer (HAProxy's send-proxy, send-proxy-v2) puts before a
// connection's first byte, read from the opening bytes of a connection from a trusted peer.
struct ProxyHeader {
    // The longest taken: a text (v1) header is at most 107 bytes with its CRLF, a binary (v2)
    // one 16 bytes and at most 216 of addresses and TLVs (the room of a Unix socket's pair).
    static constexpr size_t kMaxText = 107;
    static constexpr size_t kMaxBinary = 16 + 216;

    enum class Status {
        NeedMore, // a header so far: more bytes decide
        Absent,   // the bytes open no PROXY header (a plain request)
        Invalid,  // a PROXY header that breaks its format or the bounds above
        Done,
    };
    Status status = Status::NeedMore;
    size_t length = 0;                              // Done: the header's bytes, the request's follow
    std::optional<boost::asio::ip::address> source; // Done: the client's, none for LOCAL or UNKNOWN
};

// Reads the header at the start of data; never looks past the bounds above.
ProxyHeader ParseProxyHeader(std::string_view data);

} // namespace zentorq::storeservice
