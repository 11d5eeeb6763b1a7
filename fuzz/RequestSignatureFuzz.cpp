// A correctly signed S3 request, changed by the input in one place. The check
// never crashes, answers 0, 400 or 403, and accepts a change only when the
// canonical request stays the one that was signed: nothing signed was altered.

#include "FuzzReply.h"

#include "PyloStoreService/RequestSignature.h"

#include <string>

using namespace zentorq::storeservice;
using zentorq::fuzz::Require;

namespace {

// Each run signs a fixed request, by headers or in its target, lets the input alter one part, and
// checks the result a minute after signing. A refusal must be well formed; an acceptance must
// leave the canonical text equal to that of the unaltered request. Settings and signing time are
// constants, so an input gives the same result on every run.
const PolicyCheckSettings& Settings()
{
    static const PolicyCheckSettings settings{"pylo", "AKIAFUZZEXAMPLE", "eu-central-1", "fuzz/secret+key", 0, {}};
    return settings;
}

const QDateTime& SignedAt()
{
    static const QDateTime time(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    return time;
}

SignedRequest Base(bool presigned)
{
    SignedRequest request{
        "HEAD", "/pylo/objects/9e107d9d372bb6826bd81d3542a419d6?part=1", {{"Host", "127.0.0.1:9000"}}};
    if (presigned)
        request.target = PresignedTarget(request, Settings(), SignedAt(), std::chrono::hours(1));
    else
        SignRequest(request, Settings(), SignedAt());
    return request;
}

// Rebuilds the text a signature covers: Host alone when presigned, the two x-amz headers as well
// otherwise. The payload is given as unsigned, so a body plays no part. A request that yields no
// canonical form gets a marker instead.
std::string Canonical(const SignedRequest& request, bool presigned)
{
    std::string canonical;
    const std::vector<std::string> names = presigned
                                               ? std::vector<std::string>{"host"}
                                               : std::vector<std::string>{"host", "x-amz-content-sha256", "x-amz-date"};
    if (!SigV4Request::CanonicalRequest(request, names, SigV4Request::kUnsignedPayload, &canonical))
        return "<incomplete>";
    return canonical;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The lowest bit picks the form, the bits above it the place: 0x0B gives presigned and 11 >> 1
    // = 5, so the text is appended to the target.
    const bool presigned = data[0] & 1;
    const int where = (data[0] >> 1) % 6;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    SignedRequest request = Base(presigned);
    static const std::string signedForm[2] = {Canonical(Base(false), false), Canonical(Base(true), true)};
    const QDateTime now = SignedAt().addSecs(60);
    // Without this, a check that refused everything would satisfy the invariants below unnoticed.
    static const bool basesPass =
        !CheckRequestSignature(Base(false), Settings(), now) && !CheckRequestSignature(Base(true), Settings(), now);
    Require(basesPass, "the unchanged requests pass");

    switch (where) {
    case 0: request.target = text; break;
    case 1: request.method = text; break;
    case 2: request.headers.front().second = text; break; // Host
    case 3: request.headers.back().second = text; break;  // Authorization, or Host again when presigned
    case 4: {
        // Splits at the first colon: "a:b:c" becomes name "a" and value "b:c"; text without a
        // colon is a name with an empty value.
        const size_t colon = text.find(':');
        request.headers.emplace_back(text.substr(0, colon), colon == std::string::npos ? "" : text.substr(colon + 1));
        break;
    }
    case 5: request.target += text; break;
    }
    const std::optional<S3Error> refusal = CheckRequestSignature(request, Settings(), now);
    if (refusal) {
        Require(refusal->status == 400 || refusal->status == 403, "refusals are 400 or 403");
        Require(!refusal->code.isEmpty(), "a refusal has a code");
    } else {
        // An accepted change is not an error in itself: an added header outside the signed names
        // leaves this text as it was.
        Require(Canonical(request, presigned) == signedForm[presigned], "only the request as signed passes");
    }
    return 0;
}
