// The UTF-16 pieces pylo-store writes to a Windows console (WriteConsoleW):
// what is not UTF-8 becomes U+FFFD, and no piece splits a surrogate pair.

#include "ConsoleText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

QString U(const char16_t* text) { return QString::fromUtf16(text); }

struct Case {
    const char* label;
    QByteArray utf8;
    int maxUnits;
    QStringList pieces;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class ConsoleTextTest : public ::testing::TestWithParam<Case> {};

TEST_P(ConsoleTextTest, GivesTheTextInWholeCharacters)
{
    const Case& c = GetParam();
    const QStringList pieces = ConsolePieces(c.utf8, c.maxUnits);
    EXPECT_EQ(pieces, c.pieces) << pieces.join(QStringLiteral("|")).toStdString();
}

const Case kCases[] = {
    {"Nothing", "", 8, {}},
    {"AsItIs",
     "W\xC3\xA4rme-\xE2\x82\xAC-\xF0\x9F\x98\x80 \xE4\xB8\xBA.bin\n",
     64,
     {U(u"W\u00e4rme-\u20ac-\U0001F600 \u4e3a.bin\n")}},
    // A piece ends where a pair would be split, one unit short.
    {"PairAtTheEdgeMovesToTheNextPiece",
     "abc\xF0\x9F\x98\x80"
     "d",
     4,
     {U(u"abc"), U(u"\U0001F600d")}},
    {"PairThatFitsStays",
     "ab\xF0\x9F\x98\x80"
     "c",
     4,
     {U(u"ab\U0001F600"), U(u"c")}},
    {"PairsOnly",
     "\xF0\x9F\x98\x80\xF0\x9F\x94\xA9\xF0\x9F\x98\x80",
     3,
     {U(u"\U0001F600"), U(u"\U0001F529"), U(u"\U0001F600")}},
    // Not UTF-8, each byte one U+FFFD: a stray byte, a cut sequence, an
    // overlong form, a surrogate encoded on its own; what follows each stays.
    {"StrayByte",
     "a\xFF"
     "b",
     8,
     {U(u"a\ufffdb")}},
    {"CutSequenceAtTheEnd", "a\xE2\x82", 8, {U(u"a\ufffd\ufffd")}},
    {"CutSequenceInside",
     "a\xE2\x82"
     "b",
     8,
     {U(u"a\ufffd\ufffdb")}},
    {"OverlongSlash",
     "a\xC0\xAF"
     "b",
     8,
     {U(u"a\ufffd\ufffdb")}},
    {"EncodedSurrogate",
     "a\xED\xA0\x80"
     "b",
     8,
     {U(u"a\ufffd\ufffd\ufffdb")}},
};

INSTANTIATE_TEST_SUITE_P(Pieces, ConsoleTextTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

// A long text at the console's own piece size: every piece within it, none
// ending in the first half of a pair, all of them the whole text.
TEST(ConsoleTextLongTest, PiecesOfTheDefaultSizeKeepEveryPair)
{
    QByteArray utf8 = "x";
    for (int i = 0; i < 3 * kConsolePieceUnits / 2; ++i)
        utf8 += "\xF0\x9F\x98\x80";
    const QStringList pieces = ConsolePieces(utf8);
    ASSERT_GE(pieces.size(), 3);
    for (const QString& piece : pieces) {
        EXPECT_LE(piece.size(), kConsolePieceUnits);
        EXPECT_FALSE(piece.back().isHighSurrogate());
        EXPECT_FALSE(piece.front().isLowSurrogate());
    }
    EXPECT_EQ(pieces.join(QString()), QString::fromUtf8(utf8));
}

} // namespace
