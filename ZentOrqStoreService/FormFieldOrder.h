#pragma once

// The order of an upload policy's form fields, shared by both request forms.

#include <algorithm>
#include <cstdint>
#include <string>

namespace zentorq::detail {

// Whether name a comes before name b: by Unicode code points, which is how
// their UTF-8 bytes compare, for texts of UTF-16 or UTF-32 units. Comparing
// the units themselves would give another order where wchar_t holds UTF-16 (a
// name above U+FFFF, written as surrogates, would come before U+E000..U+FFFF).
template <typename Unit>
bool FieldNameBefore(const std::basic_string<Unit>& a, const std::basic_string<Unit>& b)
{
    const auto rank = [](Unit c) {
        const auto unit = static_cast<std::uint32_t>(c);
        if (sizeof(Unit) > 2)
            return unit;
        if (unit >= 0xD800 && unit <= 0xDFFF)
            return unit + 0x2000; // a surrogate stands for a code point above every other unit
        return unit >= 0xE000 ? unit - 0x800 : unit;
    };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](Unit x, Unit y) { return rank(x) < rank(y); });
}

} // namespace zentorq::detail
