// The streaming multipart parser: the same parts whatever the pieces the body
// arrives in, and a clear failure past every bound.

#include "PyloStoreService/MultipartParser.h"
#include "support/ByLabel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentorq::test {
namespace {

using storeservice::MultipartLimits;
using storeservice::MultipartParser;
using storeservice::MultipartPart;

// What one run of the parser gave. ok says that each Feed was accepted, done that the parser
// reported the end, so a body that merely stops early has ok without done.
struct Parsed {
    std::vector<std::string> parts; // name|filename|content type|data
    bool ok = false;
    bool done = false;
};

// Feeds body to a fresh parser in slices of piece bytes and stops at the first refused Feed. piece
// must not be 0, or the loop would never advance through a body that has bytes.
Parsed Parse(const std::string& body, size_t piece, const MultipartLimits& limits = {},
             const std::string& boundary = "xyz")
{
    Parsed parsed;
    MultipartParser::Handler handler;
    // A missing filename is written as "-", so that it differs from an empty one. The entry ends
    // with '|' and stays open for the data that follows.
    handler.partBegin = [&](const MultipartPart& part) {
        parsed.parts.push_back(part.name + '|' + (part.hasFilename ? part.filename : "-") + '|' + part.contentType +
                               '|');
        return true;
    };
    // Data may come in several calls for one part. Appending to the last entry makes the result
    // independent of how it was split, and relies on partBegin having run first.
    handler.partData = [&](std::string_view data) {
        parsed.parts.back().append(data.data(), data.size());
        return true;
    };
    MultipartParser parser(boundary, handler, limits);
    parsed.ok = true;
    // substr shortens the last slice to what is left, so a piece of body.size() + 1 hands over the
    // whole body in one call.
    for (size_t at = 0; at < body.size() && parsed.ok; at += piece)
        parsed.ok = parser.Feed(std::string_view(body).substr(at, piece));
    // Read after a failure too: the tests also expect a refused body not to count as done.
    parsed.done = parser.Done();
    return parsed;
}

// One complete part without a filename. Its final CRLF belongs to the next delimiter, so whatever
// is appended has to start with "--xyz".
std::string Field(const std::string& name, const std::string& value)
{
    return "--xyz\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

struct BodyCase {
    const char* label;
    std::string body;
    bool ok;
    bool done;
    // Compared only when ok is true, so the refused cases leave it empty.
    std::vector<std::string> parts;
};

class Bodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(Bodies, ParseAlikeInAnyPieces)
{
    const BodyCase& c = GetParam();
    // The delimiter "\r\n--xyz" is 7 bytes long: pieces of 1, 2 and 5 always split it, 13 may hold
    // it whole, and the last size feeds everything at once.
    for (const size_t piece : {size_t(1), size_t(2), size_t(5), size_t(13), c.body.size() + 1}) {
        const Parsed parsed = Parse(c.body, piece);
        EXPECT_EQ(parsed.ok, c.ok) << "pieces of " << piece;
        EXPECT_EQ(parsed.done, c.done) << "pieces of " << piece;
        if (c.ok) {
            EXPECT_EQ(parsed.parts, c.parts) << "pieces of " << piece;
        }
    }
}

// Ends with the blank line, so the file's data follows directly and the case itself must add the
// closing "\r\n--xyz--".
const std::string kFileHead = "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                              "Content-Type: application/octet-stream\r\n\r\n";

// In DelimiterLookalikesInData the data ends in "\r\n-", the start of a delimiter, right before
// the real one: the partial match must be given back as data and matching begun again. Unfinished
// expects an empty file entry: the two bytes "DA" are not handed out, as the body ends before a
// delimiter could be told from data. QuotedName has a semicolon inside quotes, an escaped quote, a
// lower-case header name and the filename before the name.
INSTANTIATE_TEST_SUITE_P(
    Multipart, Bodies,
    ::testing::Values(
        BodyCase{"FieldsThenFile",
                 Field("key", "objects/x") + Field("policy", "p") + kFileHead + "DATA\r\n--xyz--\r\n",
                 true,
                 true,
                 {"key|-||objects/x", "policy|-||p", "file|a.bin|application/octet-stream|DATA"}},
        BodyCase{"Preamble", "ignored text\r\n" + Field("a", "1") + "--xyz--", true, true, {"a|-||1"}},
        BodyCase{"DelimiterLookalikesInData",
                 kFileHead + "\r\n--xy\r\n--xyZ\r\n-" + "\r\n--xyz--\r\n",
                 true,
                 true,
                 {"file|a.bin|application/octet-stream|\r\n--xy\r\n--xyZ\r\n-"}},
        BodyCase{"EmptyValueAndPadding",
                 "--xyz  \r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--xyz--",
                 true,
                 true,
                 {"e|-||"}},
        BodyCase{"QuotedName",
                 "--xyz\r\ncontent-disposition: form-data; filename=\"a;b\\\"c\"; name=\"n;m\"\r\n\r\nv\r\n--xyz--",
                 true,
                 true,
                 {"n;m|a;b\"c||v"}},
        BodyCase{"EpilogueIgnored", Field("a", "1") + "--xyz--\r\nanything at all --xyz\r\n", true, true, {"a|-||1"}},
        BodyCase{"Unfinished",
                 Field("a", "1") + kFileHead + "DA",
                 true,
                 false,
                 {"a|-||1", "file|a.bin|application/octet-stream|"}},
        BodyCase{"NoDisposition", "--xyz\r\nContent-Type: text/plain\r\n\r\nv\r\n--xyz--", false, false, {}},
        BodyCase{
            "DispositionWithoutName", "--xyz\r\nContent-Disposition: form-data\r\n\r\nv\r\n--xyz--", false, false, {}},
        BodyCase{"NotFormData",
                 "--xyz\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--xyz--",
                 false,
                 false,
                 {}},
        BodyCase{"FoldedHeader",
                 "--xyz\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\nv\r\n--xyz--",
                 false,
                 false,
                 {}},
        BodyCase{
            "UnclosedQuote", "--xyz\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--xyz--", false, false, {}},
        BodyCase{"JunkAfterDelimiter",
                 "--xyzjunk\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--xyz--",
                 false,
                 false,
                 {}},
        BodyCase{"NoDelimiterAtAll", std::string(2000, 'p'), false, false, {}}),
    ByLabel());

TEST(MultipartLimits, EveryBoundHolds)
{
    MultipartLimits limits;
    limits.maxParts = 3;
    limits.maxPartHeader = 200;
    limits.maxPreamble = 100;
    std::string threeParts = Field("a", "1") + Field("b", "2") + Field("c", "3");
    EXPECT_TRUE(Parse(threeParts + "--xyz--", 7, limits).done);
    EXPECT_FALSE(Parse(threeParts + Field("d", "4") + "--xyz--", 7, limits).ok);

    // Complete and well formed, so only its size can fail it: 49 bytes up to the end of "X-Pad: "
    // and 200 of filler make 249, past the 200 allowed.
    const std::string longHeader =
        "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Pad: " + std::string(200, 'h') +
        "\r\n\r\nv\r\n--xyz--";
    EXPECT_FALSE(Parse(longHeader, 7, limits).ok);
    // An endless header block fails once past the bound, not at its end.
    EXPECT_FALSE(Parse("--xyz\r\nX: " + std::string(100000, 'h'), 64, limits).ok);
    EXPECT_FALSE(Parse(std::string(150, 'p') + "\r\n" + Field("a", "1") + "--xyz--", 7, limits).ok);
    EXPECT_TRUE(Parse(std::string(90, 'p') + "\r\n" + Field("a", "1") + "--xyz--", 7, limits).done);

    // ok is checked here, not done: the body has no closing delimiter, so done would be false with
    // a valid boundary as well.
    EXPECT_FALSE(Parse(Field("a", "1"), 7, {}, "").ok);
    EXPECT_FALSE(Parse(Field("a", "1"), 7, {}, std::string(71, 'b')).ok);
}

// A body just at each bound and one byte past it: the same answer fed whole and a byte at a time,
// since the peer decides how its bytes are split.
struct BoundCase {
    const char* label;
    std::string body;
    // Stands for done too, since each body here is closed properly and fails only by its bound.
    bool ok;
};

class Bounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(Bounds, OneAnswerWhateverTheSplit)
{
    const BoundCase& c = GetParam();
    MultipartLimits limits;
    limits.maxParts = 3;
    limits.maxPartHeader = 200;
    limits.maxPreamble = 100;
    // Fed whole, the excess arrives together with the delimiter that follows it; fed singly, the
    // bound is reached before that delimiter is seen. Both must count the same bytes.
    for (const size_t piece : {c.body.size() + 1, size_t(1)}) {
        const Parsed parsed = Parse(c.body, piece, limits);
        EXPECT_EQ(parsed.ok, c.ok) << "pieces of " << piece;
        EXPECT_EQ(parsed.done, c.ok) << "pieces of " << piece;
    }
}

std::string Parts(size_t count)
{
    std::string parts;
    for (size_t i = 0; i < count; ++i)
        parts += Field("f" + std::to_string(i), "v");
    return parts + "--xyz--";
}

// A part header block of exactly size bytes before its blank line.
std::string HeaderOf(size_t size)
{
    // These are 49 bytes, CRLF between the headers included, so HeaderOf(200) adds 151 of filler.
    // A size below 49 would wrap around in the subtraction.
    const std::string disposition = "Content-Disposition: form-data; name=\"a\"\r\nX-Pad: ";
    return "--xyz\r\n" + disposition + std::string(size - disposition.size(), 'h') + "\r\n\r\nv\r\n--xyz--";
}

// Transport padding of size blanks after the first delimiter.
std::string PaddedBy(size_t size)
{
    return "--xyz" + std::string(size, ' ') + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--xyz--";
}

// The preamble's bound leaves out the CRLF before the delimiter: 100 bytes and a CRLF still pass.
// The padding's bound of 64 is the parser's own, not set through the limits, and holds for later
// delimiters as for the first.
INSTANTIATE_TEST_SUITE_P(
    Multipart, Bounds,
    ::testing::Values(BoundCase{"PaddingAtBound", PaddedBy(64), true},
                      BoundCase{"PaddingPastBound", PaddedBy(65), false},
                      BoundCase{"TabPaddingAtBound",
                                "--xyz" + std::string(64, '\t') +
                                    "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--xyz--",
                                true},
                      BoundCase{"PaddingOnLaterDelimiterAtBound",
                                Field("a", "1") + "--xyz" + std::string(64, ' ') +
                                    "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nv\r\n--xyz--",
                                true},
                      BoundCase{"PaddingOnLaterDelimiterPastBound",
                                Field("a", "1") + "--xyz" + std::string(65, ' ') +
                                    "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nv\r\n--xyz--",
                                false},
                      BoundCase{"PartHeaderAtBound", HeaderOf(200), true},
                      BoundCase{"PartHeaderPastBound", HeaderOf(201), false},
                      BoundCase{"PreambleAtBound", std::string(100, 'p') + "\r\n" + Parts(1), true},
                      BoundCase{"PreamblePastBound", std::string(101, 'p') + "\r\n" + Parts(1), false},
                      BoundCase{"PartsAtBound", Parts(3), true}, BoundCase{"PartsPastBound", Parts(4), false}),
    ByLabel());

// The boundary's own bound, 70 bytes (RFC 2046), in any pieces too.
TEST(MultipartLimits, BoundaryAtItsBound)
{
    for (const size_t length : {size_t(70), size_t(71)}) {
        const std::string boundary(length, 'b');
        // Built with the boundary under test, so at 71 bytes nothing but the length can be the
        // reason for a refusal.
        const std::string body =
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--" + boundary + "--";
        for (const size_t piece : {body.size() + 1, size_t(1)})
            EXPECT_EQ(Parse(body, piece, {}, boundary).done, length == 70) << length << " in pieces of " << piece;
    }
}

TEST(MultipartLimits, AHandlerStopsTheParse)
{
    MultipartParser::Handler handler;
    int begun = 0;
    // True for the first part (1 < 2), false for the second (2 < 2). The third lies in the same
    // Feed and must not begin, so begun stays 2.
    handler.partBegin = [&](const MultipartPart&) { return ++begun < 2; };
    MultipartParser parser("xyz", handler);
    EXPECT_FALSE(parser.Feed(Field("a", "1") + Field("b", "2") + Field("c", "3")));
    EXPECT_TRUE(parser.Stopped());
    EXPECT_EQ(begun, 2);
    // A stopped parser stays stopped: later bytes are refused as well.
    EXPECT_FALSE(parser.Feed("more"));
}

TEST(MultipartBoundary, ComesFromTheContentType)
{
    // An empty boundary means that none was found: another media type, no parameter, or a quote
    // left open. Inside quotes a semicolon is part of the value, and the quotes are dropped.
    const struct {
        const char* contentType;
        const char* boundary;
    } cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
        {"multipart/form-data; charset=utf-8; boundary=q1", "q1"},
        {"multipart/mixed; boundary=abc", ""},
        {"multipart/form-data", ""},
        {"application/x-www-form-urlencoded", ""},
        {"multipart/form-data; boundary=\"unclosed", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MultipartParser::BoundaryOf(c.contentType), c.boundary) << c.contentType;
}

} // namespace
} // namespace zentorq::test
