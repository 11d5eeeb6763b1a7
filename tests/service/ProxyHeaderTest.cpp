// The PROXY protocol header a balancer sends first: the client it names, how
// many bytes it took, and what it refuses, in the text form and the binary one.

#include "PyloStoreService/ProxyHeader.h"
#include "support/ByLabel.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace zentorq::test {
namespace {

using storeservice::ParseProxyHeader;
using storeservice::ProxyHeader;
using Status = ProxyHeader::Status;

const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);
const std::string kRequest = "GET /healthz HTTP/1.1\r\n\r\n";

// A binary header: version and command, family, then the address block.
std::string Binary(unsigned char command, unsigned char family, const std::string& block)
{
    return kSignature + std::string(1, char(command)) + std::string(1, char(family)) +
           std::string(1, char(block.size() >> 8)) + std::string(1, char(block.size() & 0xff)) + block;
}

const std::string kV4Block =
    std::string("\xc0\x00\x02\x07", 4) + std::string("\x0a\x00\x00\x01", 4) + "\x1f\x90" + std::string("\x00\x50", 2);
const std::string kV6Block = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x05" +
                             std::string(15, '\0') + "\x01" + "\x1f\x90" + std::string("\x00\x50", 2);

struct HeaderCase {
    const char* label;
    std::string bytes;
    Status status;
    size_t length = 0;       // Done only
    std::string source = ""; // Done only: empty for none
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.label; }

class Header : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Header, ReadsAsTheTableSays)
{
    const HeaderCase& c = GetParam();
    const ProxyHeader header = ParseProxyHeader(c.bytes);
    EXPECT_EQ(header.status, c.status);
    if (c.status != Status::Done)
        return;
    EXPECT_EQ(header.length, c.length);
    EXPECT_EQ(header.source ? header.source->to_string() : std::string(), c.source);
}

const std::string kLongestV1 =
    "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
    "65535 65535\r\n";

INSTANTIATE_TEST_SUITE_P(
    Bytes, Header,
    ::testing::Values(
        HeaderCase{"TextTcp4", "PROXY TCP4 192.0.2.7 10.0.0.1 56324 8642\r\n" + kRequest, Status::Done, 42,
                   "192.0.2.7"},
        HeaderCase{"TextTcp6", "PROXY TCP6 2001:db8::5 2001:db8::1 56324 8642\r\n", Status::Done, 47, "2001:db8::5"},
        HeaderCase{"TextUnknownNamesNobody", "PROXY UNKNOWN whatever follows\r\n" + kRequest, Status::Done, 32},
        HeaderCase{"TextLongestThereIs", kLongestV1, Status::Done, 104, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        HeaderCase{"TextInHalf", "PROXY TCP4 192.0.2.7 10.0", Status::NeedMore},
        HeaderCase{"TextPrefixSoFar", "PRO", Status::NeedMore}, HeaderCase{"NothingYet", "", Status::NeedMore},
        HeaderCase{"TextWithoutItsEndPast107Bytes", "PROXY UNKNOWN " + std::string(93, 'x'), Status::Invalid},
        HeaderCase{"TextEndAfter107Bytes", "PROXY UNKNOWN " + std::string(93, 'x') + "\r\n", Status::Invalid},
        HeaderCase{"TextFamilyOfTheOtherAddress", "PROXY TCP4 2001:db8::5 10.0.0.1 1 2\r\n", Status::Invalid},
        HeaderCase{"TextMixedFamilies", "PROXY TCP6 2001:db8::5 10.0.0.1 1 2\r\n", Status::Invalid},
        HeaderCase{"TextNotAnAddress", "PROXY TCP4 192.0.2 10.0.0.1 1 2\r\n", Status::Invalid},
        HeaderCase{"TextPortPast65535", "PROXY TCP4 192.0.2.7 10.0.0.1 65536 2\r\n", Status::Invalid},
        HeaderCase{"TextPortWithLeadingZero", "PROXY TCP4 192.0.2.7 10.0.0.1 080 2\r\n", Status::Invalid},
        HeaderCase{"TextPortMissing", "PROXY TCP4 192.0.2.7 10.0.0.1 80\r\n", Status::Invalid},
        HeaderCase{"TextFieldTooMany", "PROXY TCP4 192.0.2.7 10.0.0.1 80 81 82\r\n", Status::Invalid},
        HeaderCase{"TextTwoSpaces", "PROXY TCP4  192.0.2.7 10.0.0.1 80 81\r\n", Status::Invalid},
        HeaderCase{"TextOtherFamily", "PROXY UDP4 192.0.2.7 10.0.0.1 80 81\r\n", Status::Invalid},
        HeaderCase{"APlainRequest", kRequest, Status::Absent},
        HeaderCase{"APlainPost", "POST /storage/pylo HTTP/1.1\r\n", Status::Absent},
        HeaderCase{"LowerCaseIsNoHeader", "proxy TCP4 192.0.2.7 10.0.0.1 80 81\r\n", Status::Absent},
        HeaderCase{"BinaryTcp4", Binary(0x21, 0x11, kV4Block) + kRequest, Status::Done, 28, "192.0.2.7"},
        HeaderCase{"BinaryTcp6", Binary(0x21, 0x21, kV6Block), Status::Done, 52, "2001:db8::5"},
        // TLVs after the addresses are skipped, within the bound.
        HeaderCase{"BinaryWithTlvs", Binary(0x21, 0x11, kV4Block + std::string(200, '\x04')), Status::Done, 228,
                   "192.0.2.7"},
        HeaderCase{"BinaryAtItsBound", Binary(0x21, 0x11, kV4Block + std::string(204, '\x04')), Status::Done, 232,
                   "192.0.2.7"},
        HeaderCase{"BinaryPastItsBound", Binary(0x21, 0x11, kV4Block + std::string(205, '\x04')), Status::Invalid},
        HeaderCase{"BinaryLocalNamesNobody", Binary(0x20, 0x11, kV4Block), Status::Done, 28},
        HeaderCase{"BinaryUnspec", Binary(0x21, 0x00, ""), Status::Done, 16},
        HeaderCase{"BinaryShortBlock", Binary(0x21, 0x11, kV4Block.substr(0, 11)), Status::Invalid},
        HeaderCase{"BinaryShortV6Block", Binary(0x21, 0x21, kV4Block), Status::Invalid},
        HeaderCase{"BinaryVersionOne", Binary(0x11, 0x11, kV4Block), Status::Invalid},
        HeaderCase{"BinaryOtherCommand", Binary(0x22, 0x11, kV4Block), Status::Invalid},
        HeaderCase{"BinaryUdp", Binary(0x21, 0x12, kV4Block), Status::Invalid},
        HeaderCase{"BinaryUnixSocket", Binary(0x21, 0x31, std::string(216, 'u')), Status::Invalid},
        HeaderCase{"BinaryInHalf", Binary(0x21, 0x11, kV4Block).substr(0, 20), Status::NeedMore},
        HeaderCase{"BinaryFixedPartInHalf", kSignature + "\x21", Status::NeedMore},
        HeaderCase{"SignatureSoFar", kSignature.substr(0, 5), Status::NeedMore},
        HeaderCase{"SignatureBroken", kSignature.substr(0, 5) + "X", Status::Absent}),
    ByLabel());

// Wherever the bytes are cut, a header is read as from them whole, never past its bound.
TEST(HeaderPieces, EveryPrefixNeedsMoreUntilItIsWhole)
{
    for (const std::string& whole : {std::string("PROXY TCP4 192.0.2.7 10.0.0.1 56324 8642\r\n"),
                                     Binary(0x21, 0x11, kV4Block + std::string(30, '\x04'))}) {
        for (size_t cut = 0; cut < whole.size(); ++cut)
            EXPECT_EQ(ParseProxyHeader(whole.substr(0, cut)).status, Status::NeedMore) << cut;
        EXPECT_EQ(ParseProxyHeader(whole).status, Status::Done);
        EXPECT_EQ(ParseProxyHeader(whole).length, whole.size());
    }
}

} // namespace
} // namespace zentorq::test
