#pragma once

// Two names of one object, as JSON text spells them between the quotes, and
// whether Qt 5.15's repeat check takes them for one name (it then drops one of
// the two values, and leaks it when it is an object or array). Measured against
// Qt 5.15: its check compares unescaped names with strncmp up to the shorter
// length (so a raw NUL ends the comparison, lengths still count), escaped ones
// unit by unit, and one of each by code point, a lone surrogate read as U+FFFD.

#include <ostream>
#include <string>
#include <vector>

namespace zentorq::test {

struct NameSpellings {
    const char* label;
    std::string first;
    std::string second;
    bool oneToQt;
};

inline void PrintTo(const NameSpellings& names, std::ostream* os) { *os << names.label; }

inline const std::vector<NameSpellings>& NameSpellingsTable()
{
    using namespace std::string_literals;
    static const std::vector<NameSpellings> table = {
        // The pair a longer fuzz run found.
        {"RawNulTailsDiffer", "k\0x"s, "k\0y"s, true},
        {"RawNulTailsOfOneByteLength", "k\0\xC3\xA9"s, "k\0xx"s, true},
        {"RawNulFirst", "\0a"s, "\0b"s, true},
        {"RawNulAndItsEscape", "k\0x"s, "k\\u0000x", true},
        {"LoneHighSurrogateAndReplacementCharacter", "\\ud800", "\xEF\xBF\xBD", true},
        {"ReplacementCharacterAndLoneLowSurrogate", "x\xEF\xBF\xBD", "x\\udc00", true},
        {"RawAndEscapedByteOrderMark", "\xEF\xBB\xBFk", "\\ufeffk", true},
        {"RawAndEscapedSurrogatePair", "\xF0\x9F\x98\x80", "\\ud83d\\ude00", true},
        {"UnknownEscape", "\\q", "q", true},
        // Qt keeps these apart, but each equals a raw U+FFFD to it: no order it
        // sorts by holds, so they are refused too.
        {"TwoLoneSurrogates", "\\ud800", "\\udc00", true},
        {"LoneSurrogateAndEscapedReplacementCharacter", "\\ud800", "\\ufffd", true},
        // Names Qt keeps apart.
        {"RawNulTailsOfOtherLengths", "k\0x"s, "k\0xy"s, false},
        {"RawNulAndAByte", "k\0"s, "ka", false},
        {"RawNulAtTheEnd", "k\0"s, "k", false},
        {"EscapedNulTailsDiffer", "k\\u0000x", "k\\u0000y", false},
        {"RawNulAndOtherEscapedTail", "k\0x"s, "k\\u0000y", false},
        // Both read as "k", yet Qt's check compares the bytes.
        {"RawByteOrderMarkAndNone", "\xEF\xBB\xBFk", "k", false},
    };
    return table;
}

} // namespace zentorq::test
