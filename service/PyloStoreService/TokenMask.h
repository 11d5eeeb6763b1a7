#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zentorq::storeservice {

// Keeps a secret out of text bound for a log: every byte that lies in a run of
// kMinPart bytes found in the secret (the whole secret, when it is shorter) is
// masked, each unbroken stretch of them as one "[redacted]". A long piece of
// the token is as telling as the token, so masking whole occurrences is not enough.
class TokenMask {
public:
    static constexpr size_t kMinPart = 8;

    TokenMask() = default; // masks nothing
    explicit TokenMask(const std::string& token);

    // text with the secret's pieces masked, appended to out.
    void Append(std::string& out, std::string_view text) const;

private:
    bool Holds(std::uint64_t piece) const;

    size_t m_part = 0;                  // the length of the pieces looked for; 0 masks nothing
    std::vector<std::uint64_t> m_parts; // every m_part-byte piece of the secret, packed, sorted
};

} // namespace zentorq::storeservice
