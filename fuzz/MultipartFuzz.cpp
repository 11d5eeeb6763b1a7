// A multipart body through the service's streaming parser. Invariants: the
// same parts and outcome whatever the pieces the body arrives in, and no
// part's data larger than the body itself.

#include "PyloStoreService/MultipartParser.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using zentorq::storeservice::MultipartParser;
using zentorq::storeservice::MultipartPart;

namespace {

void Require(bool condition, const char* invariant)
{
    if (!condition) {
        std::fprintf(stderr, "invariant: %s\n", invariant);
        std::abort();
    }
}

struct Outcome {
    std::vector<std::string> parts;
    bool ok = true;
    bool done = false;
    size_t data = 0;
};

Outcome Parse(const std::string& body, size_t piece)
{
    Outcome outcome;
    MultipartParser::Handler handler;
    handler.partBegin = [&](const MultipartPart& part) {
        outcome.parts.push_back(part.name + '\0' + part.filename + '\0' + part.contentType + '\0');
        return true;
    };
    handler.partData = [&](std::string_view data) {
        Require(!outcome.parts.empty(), "data only inside a part");
        outcome.parts.back().append(data.data(), data.size());
        outcome.data += data.size();
        return true;
    };
    MultipartParser parser("xyz", handler);
    for (size_t at = 0; at < body.size() && outcome.ok; at += piece)
        outcome.ok = parser.Feed(std::string_view(body).substr(at, piece));
    outcome.done = parser.Done();
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = 1 + data[0] % 16;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Outcome whole = Parse(body, body.size() + 1);
    const Outcome pieces = Parse(body, piece);
    Require(whole.data <= body.size(), "no more data than the body holds");
    Require(whole.ok == pieces.ok, "the outcome does not depend on the pieces");
    // A failure may come earlier in pieces (a bound passed before the rest arrives), so parts compare on success.
    if (whole.ok) {
        Require(whole.done == pieces.done, "the end is found in any pieces");
        if (whole.done)
            Require(whole.parts == pieces.parts, "the same parts in any pieces");
    }
    return 0;
}
