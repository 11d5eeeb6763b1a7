// The policy's form fields come out sorted by name whatever order Qt iterates
// in. Qt 5.15 drops a U+FEFF that opens a name but files the member under the
// name it read, so its iteration order is not the order of the names it gives.

#include "ZentOrqStoreService/ResponseHandlers/PyloUploadPolicyResponseHandler.h"
#include "support/Handlers.h"
#include "support/LoopbackServer.h"
#include "support/Network.h"

#include <gtest/gtest.h>

using namespace zentorq;
using namespace zentorq::test;
using Fields = PyloUploadPolicy::FormParameters;

namespace {

struct Order {
    const char* name;
    std::string formParameters;
    Fields expected;
};

void PrintTo(const Order& order, std::ostream* os) { *os << order.name; }

class FormFieldOrder : public ::testing::TestWithParam<Order> {};

} // namespace

TEST_P(FormFieldOrder, FieldsAreSortedByName)
{
    LoopbackServer server;
    server.AnswerJson(R"({"code":"success","data":{"host":"h","objectKey":"k","formParameters":)" +
                      GetParam().formParameters + "}}");
    QNetworkAccessManager manager;
    const ReplyPtr reply = FinishedGet(manager, QUrl(server.Url("/x")));
    PyloUploadPolicyResponseHandler handler;
    const auto outcome = RunHandler(handler, reply.get());
    ASSERT_EQ(outcome.error, L"");
    ASSERT_NE(outcome.result, nullptr);
    EXPECT_EQ(outcome.result->GetFormParameters(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, FormFieldOrder,
    ::testing::Values(Order{"Plain", R"({"c":"3","a":"1","b":"2"})", {{L"a", L"1"}, {L"b", L"2"}, {L"c", L"3"}}},
                      Order{"NameOpeningWithByteOrderMark", "{\"\xEF\xBB\xBF" "b\":\"2\",\"a\":\"1\",\"c\":\"3\"}",
                            {{L"a", L"1"}, {L"b", L"2"}, {L"c", L"3"}}}),
    [](const ::testing::TestParamInfo<Order>& info) { return std::string(info.param.name); });
