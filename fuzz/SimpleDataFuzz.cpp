// A reply's status, error and body through a string handler of one dialect,
// chosen at build time: FUZZ_PYLO_DIALECT 1 for the component store's, 0 for
// the service's.

#include "FuzzReply.h"

#if FUZZ_PYLO_DIALECT
#include "ResponseHandling/PyloSimpleDataResponseHandler.h"
using Handler = zentorq::PyloSimpleDataResponseHandler<std::wstring>;
#else
#include "ResponseHandling/SimpleDataResponseHandler.h"
using Handler = zentorq::SimpleDataResponseHandler<std::wstring>;
#endif

using namespace zentorq::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const ReplyInput input = DecodeReplyInput(data, size);
    StartLogTap();
    // One handler for every run, as the registry keeps one: no outcome may
    // linger from the run before.
    static Handler handler;
    BytesReply reply(input.status, input.error, input.body);
    std::wstring error = L"stale";
    const std::wstring result = handler.Handle(&reply, error);
    const std::vector<QString> log = TakeLog();

    Require(error.empty() || result.empty(), "a failure carries no result");
    QJsonValue expectedData;
    if (ExpectedEnvelopeData(input, expectedData)) {
        Require(error.empty(), "a success envelope gives no error");
        Require(result == expectedData.toString().toStdWString(), "the result is the data string");
    } else {
        Require(!error.empty(), "every failure has a text");
    }
    if (Answered(input))
        CheckLoggedBodyMasked(input.body, log);
    return 0;
}
