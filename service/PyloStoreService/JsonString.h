#pragma once

#include <string>
#include <string_view>

namespace zentorq::storeservice {

// text (UTF-8) as a JSON string, quotes included, escaped as Qt's compact
// JSON writes it: \" \\ \b \f \n \r \t, other control characters as \u00XX,
// everything else as it is. For answers built as text, without a round trip
// through Qt's JSON containers.
void AppendJsonString(std::string& out, std::string_view text);
std::string JsonString(std::string_view text);

} // namespace zentorq::storeservice
