#pragma once

// Internal to the library, not installed. The one function of the blocking
// exchange's module (library/blocking-exchange/), which the library loads on
// its first blocking request: the module alone links the sibling's exchange
// and cpprestsdk, so a program that never makes a blocking request never
// loads either.

#include <string>

namespace zentorq::detail {

// One exchange through the sibling library: true with the answer's body in
// response, false when the base address is not one cpprestsdk accepts or the
// exchange failed. Never throws.
using BlockingExchangeFunction = bool(const std::wstring& endPoint, const std::wstring& path,
                                      const std::wstring& method, const std::string& body, const std::wstring& userId,
                                      const std::wstring& token, std::string& response) noexcept;

// The name the module exports it by (extern "C", so the same on every platform).
inline constexpr char kBlockingExchangeSymbol[] = "zentorq_blocking_exchange";

} // namespace zentorq::detail
