// The policy's form fields come out sorted by name, by code point, in both
// forms, whatever order the JSON reader keeps: Qt keeps names in the order of
// their UTF-16 units, where a name above U+FFFF comes before U+E000..U+FFFF. Qt 5.15 drops a U+FEFF that opens a name
// but files the member under the name it read; jsoncpp orders names by their bytes, which is not the order of the wide
// names (QString::fromUtf8 also drops an opening U+FEFF, and makes invalid UTF-8 U+FFFD).

#include "SiblingInterfaces/EnvService.h"
#include "ZentOrqStoreService/StoreRequests.h"
#include "ZentOrqStoreService/PyloStoreClient.h"
#include "ZentOrqStoreService/ResponseHandlers/PyloUploadPolicyResponseHandler.h"
#include "support/Handlers.h"
#include "support/LoopbackServer.h"
#include "support/Network.h"
#include "support/SettingsGuard.h"

#include <gtest/gtest.h>

#include <optional>

using namespace zentorq;
using namespace zentorq::test;
using Fields = PyloUploadPolicy::FormParameters;

namespace {

struct Order {
    const char* name;
    std::string formParameters;
    std::optional<Fields> async; // nothing: Qt refuses the body
    Fields blocking;
};

std::string PolicyAnswer(const std::string& formParameters)
{
    return R"({"code":"success","data":{"host":"h","objectKey":"k","formParameters":)" + formParameters + "}}";
}

void PrintTo(const Order& order, std::ostream* os) { *os << order.name; }

class FormFieldOrder : public ::testing::TestWithParam<Order> {};

} // namespace

TEST_P(FormFieldOrder, AsynchronousFieldsAreSortedByName)
{
    LoopbackServer server;
    server.AnswerJson(PolicyAnswer(GetParam().formParameters));
    QNetworkAccessManager manager;
    const ReplyPtr reply = FinishedGet(manager, QUrl(server.Url("/x")));
    PyloUploadPolicyResponseHandler handler;
    const auto outcome = RunHandler(handler, reply.get());
    if (!GetParam().async) {
        EXPECT_NE(outcome.error, L"");
        return;
    }
    ASSERT_EQ(outcome.error, L"");
    ASSERT_NE(outcome.result, nullptr);
    EXPECT_EQ(outcome.result->GetFormParameters(), *GetParam().async);
}

TEST_P(FormFieldOrder, BlockingFieldsAreSortedByName)
{
    LoopbackServer server;
    server.AnswerJson(PolicyAnswer(GetParam().formParameters));
    const SettingsGuard settings;
    EnvService::SetPyloApiEndPoint(server.Url("/api").toStdWString());
    const std::shared_ptr<PyloUploadPolicy> policy = PyloStoreClient().GetUploadPolicyByHttp(L"m", L"n");
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->GetFormParameters(), GetParam().blocking);
}

INSTANTIATE_TEST_SUITE_P(Bodies, FormFieldOrder,
                         ::testing::Values(Order{"Plain",
                                                 R"({"c":"3","a":"1","b":"2"})",
                                                 Fields{{L"a", L"1"}, {L"b", L"2"}, {L"c", L"3"}},
                                                 {{L"a", L"1"}, {L"b", L"2"}, {L"c", L"3"}}},
                                           Order{"NameOpeningWithByteOrderMark",
                                                 "{\"\xEF\xBB\xBF"
                                                 "b\":\"2\",\"a\":\"1\",\"c\":\"3\"}",
                                                 Fields{{L"a", L"1"}, {L"b", L"2"}, {L"c", L"3"}},
                                                 {{L"a", L"1"}, {L"b", L"2"}, {L"c", L"3"}}},
                                           Order{"NameAboveTheBasicPlane",
                                                 "{\"\xF0\x9F\x98\x80\":\"2\",\"\xEE\x80\x80\":\"1\",\"z\":\"0\"}",
                                                 Fields{{L"z", L"0"}, {L"\ue000", L"1"}, {L"\U0001F600", L"2"}},
                                                 {{L"z", L"0"}, {L"\ue000", L"1"}, {L"\U0001F600", L"2"}}},
                                           Order{"NameOfInvalidUtf8",
                                                 "{\"\xC3\xA9\":\"1\",\"\x9B\":\"2\"}",
                                                 std::nullopt,
                                                 {{L"\u00e9", L"1"}, {L"\ufffd", L"2"}}}),
                         [](const ::testing::TestParamInfo<Order>& info) { return std::string(info.param.name); });

// Where wchar_t holds UTF-16 (Windows), names still compare by code point.
TEST(FieldNameOrder, IsCodePointOrderForUtf16AndUtf32Texts)
{
    const std::u16string utf16[] = {u"",        u"Z",      u"a",          u"z\u00e9",    u"\ud7ff",    u"\ue000",
                                    u"\ufeffb", u"\uffff", u"\U00010000", u"\U0001F600", u"\U0010FFFF"};
    const std::u32string utf32[] = {U"",        U"Z",      U"a",          U"z\u00e9",    U"\ud7ff",    U"\ue000",
                                    U"\ufeffb", U"\uffff", U"\U00010000", U"\U0001F600", U"\U0010FFFF"};
    for (std::size_t i = 0; i < std::size(utf16); ++i) {
        for (std::size_t j = 0; j < std::size(utf16); ++j) {
            EXPECT_EQ(detail::FieldNameBefore(utf16[i], utf16[j]), i < j) << i << " " << j;
            EXPECT_EQ(detail::FieldNameBefore(utf32[i], utf32[j]), i < j) << i << " " << j;
        }
    }
}
