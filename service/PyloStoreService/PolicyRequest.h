#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zentorq::storeservice {

// What a post_policy body ({"md5": ..., "name": ...}) asks for.
struct PolicyRequest {
    enum class Verdict {
        NotAnObject,  // not JSON, or JSON but not an object
        InvalidMd5,   // md5 missing, not a string, or not 32 hex digits
        InvalidName,  // name missing, not a string, or empty
        RepeatedName, // well-formed, but repeats a name one of whose values is an object or array
        Valid,
    };
    Verdict verdict = Verdict::NotAnObject;
    std::string md5; // lower-case hex, when Valid
};

// The body judged as QJsonDocument::fromJson reads it, so every body gets the
// answer it always had. Bodies made of strings only, without escapes, are read
// from the bytes; anything else (numbers, nested values, escapes, a string
// that opens with a byte-order mark, md5 or name twice, whose pick Qt's
// unstable sort makes) goes through Qt. A body Qt would leak on (a name
// repeated with an object or array among its values) never reaches it.
PolicyRequest ReadPolicyRequest(std::string_view body);

namespace detail {
// The two readings, for the tests and the fuzz target that compare them: the
// scan is nothing where it leaves the body to Qt.
std::optional<PolicyRequest> ScanPolicyRequest(std::string_view body);
PolicyRequest ParsePolicyRequestWithQt(std::string_view body);
} // namespace detail

} // namespace zentorq::storeservice
