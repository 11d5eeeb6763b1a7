/*
 * Recognises a PROXY protocol header, text or binary, at the start of a connection's bytes and
 * extracts the client's address from it. ParseProxyHeader picks the form by the first byte,
 * Opening compares the fixed prefix as far as it has arrived, and Text or Binary reads the rest.
 * No state is kept between calls, so after NeedMore the data has to be passed again from its first
 * byte, with more appended.
 */
#include "PyloStoreService/ProxyHeader.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

namespace zentorq::storeservice {

namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kTextPrefix = "PROXY ";
// The explicit length is needed because the signature contains a NUL, where a view built from the
// bare literal would end.
constexpr std::string_view kBinarySignature("\r\n\r\n\0\r\nQUIT\n", 12);
// The 12 signature bytes, one for version and command, one for the family and two for the length.
constexpr size_t kBinaryFixed = 16;

ProxyHeader Status(ProxyHeader::Status status) { return ProxyHeader{status, 0, std::nullopt}; }

// length counts the whole header, so the connection's own data starts at that offset. source stays
// empty when the header names no client.
ProxyHeader Done(size_t length, std::optional<ip::address> source = std::nullopt)
{
    return ProxyHeader{ProxyHeader::Status::Done, length, std::move(source)};
}

// A prefix of data so far that may still open with what: NeedMore; Absent once it cannot.
std::optional<ProxyHeader> Opening(std::string_view data, std::string_view what)
{
    // Only the bytes both sides have are compared: "PRO" needs more, while "PUT" is absent at its
    // second byte. Empty data needs more as well.
    const size_t n = std::min(data.size(), what.size());
    if (data.substr(0, n) != what.substr(0, n))
        return Status(ProxyHeader::Status::Absent);
    if (n < what.size())
        return Status(ProxyHeader::Status::NeedMore);
    return std::nullopt;
}

// The next field up to a space (or the end), taken off line.
std::string_view Field(std::string_view& line)
{
    const size_t space = line.find(' ');
    const std::string_view field = line.substr(0, space);
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    return field;
}

// Takes 0 to 65535 in plain decimal. "080" fails for its leading zero, "80x" because from_chars
// stops early, and "65536" for its value.
bool IsPort(std::string_view text)
{
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return !text.empty() && text.size() <= 5 && error == std::errc() && end == text.data() + text.size() &&
           port <= 65535 && (text.size() == 1 || text.front() != '0');
}

// "PROXY TCP4 SRC DST SPORT DPORT\r\n", TCP6 alike, or "PROXY UNKNOWN ...\r\n".
ProxyHeader Text(std::string_view data)
{
    const size_t end = data.substr(0, ProxyHeader::kMaxText).find("\r\n");
    // The search covers only the first kMaxText bytes, so a line without an end is refused at that
    // size instead of asking for more forever.
    if (end == std::string_view::npos)
        return Status(data.size() >= ProxyHeader::kMaxText ? ProxyHeader::Status::Invalid
                                                           : ProxyHeader::Status::NeedMore);
    std::string_view line = data.substr(kTextPrefix.size(), end - kTextPrefix.size());
    const std::string_view family = Field(line);
    // For "PROXY UNKNOWN" the line end is found at 13, giving a length of 15 with its two bytes.
    if (family == "UNKNOWN")
        return Done(end + 2); // the rest of the line is to be ignored
    if (family != "TCP4" && family != "TCP6")
        return Status(ProxyHeader::Status::Invalid);
    const std::string source(Field(line));
    const std::string destination(Field(line));
    const std::string_view sourcePort = Field(line);
    const std::string_view destinationPort = Field(line);
    boost::system::error_code badSource;
    boost::system::error_code badDestination;
    const ip::address from = ip::make_address(source, badSource);
    const ip::address to = ip::make_address(destination, badDestination);
    const bool v4 = family == "TCP4";
    // Destination and ports are checked but not returned. Both addresses must be of the announced
    // family, and a leftover in line means there were too many fields.
    if (badSource || badDestination || from.is_v4() != v4 || to.is_v4() != v4 || !line.empty() || !IsPort(sourcePort) ||
        !IsPort(destinationPort))
        return Status(ProxyHeader::Status::Invalid);
    return Done(end + 2, from);
}

ProxyHeader Binary(std::string_view data)
{
    if (data.size() < kBinaryFixed)
        return Status(ProxyHeader::Status::NeedMore);
    // Without the cast, a byte from 0x80 up could turn negative and spoil the shifts below.
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(data[at]); };
    const unsigned version = byte(12) >> 4;
    const unsigned command = byte(12) & 0x0f;
    const unsigned family = byte(13);
    // The length is big-endian and excludes the fixed part: bytes 0x00 0x0c mean 12, a header of
    // 28 in all.
    const size_t length = (size_t{byte(14)} << 8) | byte(15);
    // Checked before waiting for the addresses, so a bad or oversized header is refused at once.
    if (version != 2 || command > 1 || length > ProxyHeader::kMaxBinary - kBinaryFixed)
        return Status(ProxyHeader::Status::Invalid);
    if (data.size() < kBinaryFixed + length)
        return Status(ProxyHeader::Status::NeedMore);
    const size_t total = kBinaryFixed + length;
    // LOCAL: the balancer's own connection (a health check); its addresses are to be ignored.
    if (command == 0)
        return Done(total);
    const std::string_view addresses = data.substr(kBinaryFixed, length);
    switch (family) {
    case 0x00: return Done(total); // UNSPEC
    case 0x11: {                   // TCP over IPv4: source, destination, their ports
        // Two addresses of 4 bytes and two ports of 2 make 12; for IPv6 it is 16, 16, 2 and 2, so
        // 36. Anything beyond that is skipped, as total already includes it.
        if (addresses.size() < 12)
            return Status(ProxyHeader::Status::Invalid);
        ip::address_v4::bytes_type bytes{};
        std::copy_n(addresses.begin(), bytes.size(), bytes.begin());
        return Done(total, ip::address_v4(bytes));
    }
    case 0x21: { // TCP over IPv6
        if (addresses.size() < 36)
            return Status(ProxyHeader::Status::Invalid);
        ip::address_v6::bytes_type bytes{};
        std::copy_n(addresses.begin(), bytes.size(), bytes.begin());
        return Done(total, ip::address_v6(bytes));
    }
    default: return Status(ProxyHeader::Status::Invalid); // UDP and Unix sockets are no client of ours
    }
}

} // namespace

ProxyHeader ParseProxyHeader(std::string_view data)
{
    // The binary signature starts with a carriage return, so the first byte separates the two
    // forms. Empty data takes the binary path and gets NeedMore from Opening.
    if (!data.empty() && data.front() == 'P') {
        if (auto opening = Opening(data, kTextPrefix))
            return *opening;
        return Text(data);
    }
    if (auto opening = Opening(data, kBinarySignature))
        return *opening;
    return Binary(data);
}

} // namespace zentorq::storeservice
