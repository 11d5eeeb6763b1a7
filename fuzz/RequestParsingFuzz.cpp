// The bytes of one connection through the service's request parsing as a
// whole: headers, Content-Length and chunked framing, chunk extensions,
// trailers, pipelined requests, and a storage POST's multipart body.
// Invariants: the same requests and outcomes whatever the sizes of the reads
// and of the body's pieces, the read buffer never past its bound, no body
// larger than the bytes sent, and nothing thrown.

#include "PyloStoreService/MultipartParser.h"
#include "PyloStoreService/RequestParser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using zentorq::storeservice::MultipartParser;
using zentorq::storeservice::ParserLimits;
using zentorq::storeservice::RequestParser;
namespace http = boost::beast::http;

namespace {

void Require(bool condition, const char* invariant)
{
    if (!condition) {
        std::fprintf(stderr, "invariant: %s\n", invariant);
        std::abort();
    }
}

// Small bounds, so inputs of a few KiB reach every one of them.
ParserLimits Limits()
{
    ParserLimits limits;
    limits.headerLimit = 512;
    limits.maxHeaderLines = 12;
    limits.bodyLimit = 1500;
    limits.bufferLimit = 1024;
    limits.maxChunkExtension = 64;
    limits.maxTrailer = 128;
    return limits;
}

struct Connection {
    std::string_view input;
    size_t readSize;
    size_t fed = 0;

    // One read into the buffer: false at the end of the input.
    bool Read(boost::beast::flat_buffer& buffer)
    {
        const size_t n = std::min({readSize, RequestParser::ReadRoom(buffer), input.size() - fed});
        if (n == 0)
            return false;
        auto room = buffer.prepare(n);
        std::memcpy(room.data(), input.data() + fed, n);
        buffer.commit(n);
        fed += n;
        Require(buffer.size() <= Limits().bufferLimit, "the read buffer stays within its bound");
        return true;
    }
};

std::vector<std::string> Serve(std::string_view input, size_t readSize, size_t room)
{
    std::vector<std::string> outcome;
    Connection connection{input, readSize};
    const ParserLimits limits = Limits();
    boost::beast::flat_buffer buffer = RequestParser::MakeBuffer(limits);
    std::vector<char> body(room);
    for (int request = 0; request < 4; ++request) {
        RequestParser parser(limits);
        for (;;) {
            parser.Parse(buffer, nullptr, 0);
            if (parser.Refusal() != 0 || parser.HeaderDone() || !parser.NeedsMore(buffer) || !connection.Read(buffer))
                break;
        }
        if (parser.Refusal() != 0) {
            outcome.push_back("refused " + std::to_string(parser.Refusal()));
            return outcome;
        }
        if (!parser.HeaderDone()) {
            outcome.push_back("ended in a header");
            return outcome;
        }
        const auto& message = parser.Message();
        std::string line = std::string(message.method_string()) + ' ' + std::string(message.target());
        if (parser.BodyTooLarge()) {
            outcome.push_back(line + " too large");
            return outcome;
        }
        std::optional<MultipartParser> multipart;
        const auto type = message.find(http::field::content_type);
        if (message.target().starts_with("/storage/") && type != message.end()) {
            const std::string boundary =
                MultipartParser::BoundaryOf(std::string_view(type->value().data(), type->value().size()));
            if (!boundary.empty())
                multipart.emplace(boundary, MultipartParser::Handler{});
        }
        std::string received;
        for (;;) {
            const size_t got = parser.Parse(buffer, body.data(), body.size());
            Require(got <= body.size(), "a piece fits its room");
            received.append(body.data(), got);
            if (multipart && got > 0)
                multipart->Feed(std::string_view(body.data(), got));
            if (got > 0)
                continue;
            if (parser.Done() || parser.Refusal() != 0 || parser.BodyTooLarge() || !parser.NeedsMore(buffer) ||
                !connection.Read(buffer))
                break;
        }
        Require(received.size() <= input.size(), "no more body than the bytes sent");
        if (parser.Refusal() != 0) {
            outcome.push_back(line + " refused " + std::to_string(parser.Refusal()));
            return outcome;
        }
        if (parser.BodyTooLarge()) {
            outcome.push_back(line + " too large");
            return outcome;
        }
        if (!parser.Done()) {
            outcome.push_back(line + " ended in its body");
            return outcome;
        }
        line += " body " + received;
        if (multipart)
            line += multipart->Done()     ? " multipart done"
                    : multipart->Failed() ? " multipart failed"
                                          : " multipart open";
        outcome.push_back(std::move(line));
        if (!message.keep_alive())
            return outcome;
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const size_t readSize = 1 + data[0] % 32;
    const size_t room = 1 + data[1] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    const auto whole = Serve(input, input.size() + 1, 64 * 1024);
    const auto pieces = Serve(input, readSize, room);
    // A malformed request may be told as such sooner with more bytes at hand, and one that breaks
    // two rules may be refused for either: the last outcome may differ so, never a refusal from an
    // acceptance.
    auto lenient = [](const std::string& a, const std::string& b) {
        return (a.find("ended in") != std::string::npos || a.find("refused") != std::string::npos) &&
               b.find("refused") != std::string::npos;
    };
    const bool alike =
        whole == pieces || (whole.size() == pieces.size() && !whole.empty() &&
                            std::equal(whole.begin(), whole.end() - 1, pieces.begin()) &&
                            (lenient(whole.back(), pieces.back()) || lenient(pieces.back(), whole.back())));
    if (!alike) {
        for (const auto& line : whole)
            std::fprintf(stderr, "whole:  %s\n", line.c_str());
        for (const auto& line : pieces)
            std::fprintf(stderr, "pieces: %s\n", line.c_str());
    }
    Require(alike, "the outcome does not depend on the sizes of the reads");
    return 0;
}
