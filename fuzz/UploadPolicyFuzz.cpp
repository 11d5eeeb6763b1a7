// A reply's status, error and body through the upload-policy handler.

#include "FuzzReply.h"

#include "ZentOrqStoreService/ResponseHandlers/PyloUploadPolicyResponseHandler.h"

#include <algorithm>

using namespace zentorq;
using namespace zentorq::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const ReplyInput input = DecodeReplyInput(data, size);
    StartLogTap();
    static PyloUploadPolicyResponseHandler handler;
    BytesReply reply(input.status, input.error, input.body);
    std::wstring error = L"stale";
    const std::shared_ptr<PyloUploadPolicy> policy = handler.Handle(&reply, error);
    const std::vector<QString> log = TakeLog();

    Require(error.empty() || !policy, "a failure carries no policy");
    QJsonValue expectedData;
    if (!ExpectedEnvelopeData(input, expectedData)) {
        Require(!error.empty(), "every failure has a text");
    } else {
        Require(error.empty(), "a success envelope gives no error");
        const QJsonObject object = expectedData.toObject();
        Require(object.isEmpty() == !policy, "a policy exactly for a non-empty data object");
        if (policy) {
            Require(policy->Host() == object.value(QLatin1String("host")).toString().toStdWString(),
                    "the policy carries the host");
            Require(policy->ObjectKey() == object.value(QLatin1String("objectKey")).toString().toStdWString(),
                    "the policy carries the object key");
            // Names that differ only in lone surrogates come out equal, so equal
            // names keep Qt's order. The names sort by code point, as UTF-8 bytes
            // do, not as wide texts (UTF-16 units where wchar_t is 16 bits).
            const QJsonObject params = object.value(QLatin1String("formParameters")).toObject();
            PyloUploadPolicy::FormParameters expected;
            for (auto it = params.constBegin(); it != params.constEnd(); ++it)
                expected.emplace_back(it.key().toStdWString(), it.value().toString().toStdWString());
            std::stable_sort(expected.begin(), expected.end(),
                             [](const auto& a, const auto& b) { return CodePointBefore(a.first, b.first); });
            Require(policy->GetFormParameters() == expected,
                    "the fields are the form parameters, sorted by name, each with its value");
        }
    }
    if (Answered(input))
        CheckLoggedBodyMasked(input.body, log);
    return 0;
}
