// Copies of handlers of both dialects carry the outcome of the latest call:
// its result (a shared record for the policy) and its error message.

#include "ResponseHandling/PyloSimpleDataResponseHandler.h"
#include "ResponseHandling/SimpleDataResponseHandler.h"
#include "ZentOrqStoreService/ResponseHandlers/PyloUploadPolicyResponseHandler.h"
#include "support/LoopbackServer.h"
#include "support/Network.h"

#include <gtest/gtest.h>

#include <utility>

using namespace zentorq;
using namespace zentorq::test;

namespace {

// A handler whose outcome fields, those of its dialect, can be read without a call.
template <typename Handler, typename Dialect, const char* kData>
class Inspected : public Handler {
public:
    using Result = decltype(std::declval<Handler&>().Handle(nullptr, std::declval<std::wstring&>()));
    static constexpr const char* data = kData;

    std::pair<Result, std::wstring> Outcome() const { return {this->Dialect::m_result, this->Dialect::m_errorMessage}; }
};

constexpr char kKey[] = "\"k\"";
constexpr char kPolicy[] = R"({"host":"h"})";

using Handlers = ::testing::Types<
    Inspected<PyloSimpleDataResponseHandler<std::wstring>, IResponseHandler<std::wstring>, kKey>,
    Inspected<SimpleDataResponseHandler<std::wstring>, ResponseHandlerBase<std::wstring>, kKey>,
    Inspected<PyloUploadPolicyResponseHandler, IResponseHandler<std::shared_ptr<PyloUploadPolicy>>, kPolicy>>;

template <typename H>
class HandlerCopies : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::wstring error;
        server.AnswerJson(Envelope("success", "", H::data));
        ReplyPtr reply = FinishedGet(manager, QUrl(server.Url("/")));
        succeeded.Handle(reply.get(), error);
        server.AnswerJson(Envelope("fail", "denied", H::data));
        reply = FinishedGet(manager, QUrl(server.Url("/")));
        failed.Handle(reply.get(), error);
        // Two outcomes that differ in both fields and from an empty handler.
        ASSERT_NE(succeeded.Outcome().first, typename H::Result());
        ASSERT_EQ(succeeded.Outcome().second, L"");
        ASSERT_EQ(failed.Outcome().first, typename H::Result());
        ASSERT_NE(failed.Outcome().second, L"");
    }

    LoopbackServer server;
    QNetworkAccessManager manager;
    H succeeded;
    H failed;
};

} // namespace

TYPED_TEST_SUITE(HandlerCopies, Handlers);

TYPED_TEST(HandlerCopies, CopyConstructionCarriesTheOutcome)
{
    EXPECT_EQ(TypeParam(this->succeeded).Outcome(), this->succeeded.Outcome());
    EXPECT_EQ(TypeParam(this->failed).Outcome(), this->failed.Outcome());
}

TYPED_TEST(HandlerCopies, AssignmentReplacesTheOutcome)
{
    TypeParam target(this->succeeded);
    target = this->failed;
    EXPECT_EQ(target.Outcome(), this->failed.Outcome());
    target = this->succeeded;
    EXPECT_EQ(target.Outcome(), this->succeeded.Outcome());
    const TypeParam& same = target;
    target = same;
    EXPECT_EQ(target.Outcome(), this->succeeded.Outcome());
}
