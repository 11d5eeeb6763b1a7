#pragma once

// ASCII text helpers for what HTTP and SigV4 compare: header names, tokens
// and parameter names, blanks as HTTP means them. ASCII only, without the C
// locale (its tolower is a call per byte, and other locales fold other bytes).

#include <algorithm>
#include <string>
#include <string_view>

namespace zentorq::storeservice {

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

inline std::string LowerAscii(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return LowerAscii(c); });
    return text;
}

// Equal but for the case of ASCII letters.
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// A space or a tab.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Without the blanks at either end.
inline std::string_view TrimmedBlanks(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace zentorq::storeservice
