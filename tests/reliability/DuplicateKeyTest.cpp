// Bodies whose objects repeat a name. Qt 5.15's JSON reader leaks the value a
// repeated name replaces when that value is an object or array (some hundred
// bytes each, so a body of repeats leaks about ten times its size, on every
// answer): such a body must fail before Qt reads it. Other repeats still parse.

#include "ResponseHandling/PyloSimpleDataResponseHandler.h"
#include "ResponseHandling/SimpleDataResponseHandler.h"
#include "ZentOrqStoreService/ResponseHandlers/PyloUploadPolicyResponseHandler.h"
#include "support/Handlers.h"
#include "support/LoopbackServer.h"
#include "support/Network.h"

#include <gtest/gtest.h>

using namespace zentorq;
using namespace zentorq::test;

namespace {

struct Body {
    const char* name;
    std::string json;
    bool fails;
};

const std::string kPolicy = R"({"host":"h","objectKey":"k","formParameters":{"a":"1"}})";

void PrintTo(const Body& body, std::ostream* os) { *os << body.name; }

class DuplicateKeys : public ::testing::TestWithParam<Body> {};

} // namespace

// Every body goes through the handlers of both dialects and the policy handler.
TEST_P(DuplicateKeys, RepeatedContainerNamesFailInEveryHandler)
{
    LoopbackServer server;
    server.AnswerJson(GetParam().json);
    QNetworkAccessManager manager;
    const auto run = [&](auto&& handler) {
        const ReplyPtr reply = FinishedGet(manager, QUrl(server.Url("/x")));
        const auto outcome = RunHandler(handler, reply.get());
        EXPECT_EQ(outcome.error.empty(), !GetParam().fails) << std::string(outcome.error.begin(), outcome.error.end());
        return outcome;
    };
    const auto pylo = run(PyloSimpleDataResponseHandler<std::wstring>());
    const auto service = run(SimpleDataResponseHandler<std::wstring>());
    const auto policy = run(PyloUploadPolicyResponseHandler());
    if (GetParam().fails) {
        EXPECT_EQ(pylo.error, L"fail to parse response body:duplicate key");
        EXPECT_EQ(service.error, L"fail to parse response body:duplicate key");
        EXPECT_EQ(policy.error, L"fail to parse response body:duplicate key");
        EXPECT_TRUE(pylo.result.empty());
        EXPECT_TRUE(service.result.empty());
        EXPECT_EQ(policy.result, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DuplicateKeys,
    ::testing::Values(
        Body{"TopLevelData", R"({"code":"success","data":)" + kPolicy + R"(,"data":)" + kPolicy + "}", true},
        Body{"NestedArray", R"({"code":"success","data":{"x":[1],"x":[2]}})", true},
        Body{"EscapedSpelling", R"({"code":"success","data":{"a":1},"d\u0061ta":"k"})", true},
        Body{"ContainerAfterScalar", R"({"code":"success","data":"k","data":"k","data":[1],"data":"k"})", true},
        Body{"ManyRepeats", "{\"code\":\"success\",\"data\":{" + [] {
                 std::string members = "\"a\":[1]";
                 for (int i = 0; i < 20000; ++i)
                     members += ",\"a\":[1]";
                 return members;
             }() + "}}",
             true},
        // Repeats that replace only scalars, equal names in different objects or
        // as values: Qt reads them without a leak.
        Body{"ScalarRepeats", R"({"code":"success","code":"success","data":"k","data":{"a":1}})", false},
        Body{"SameNameInSiblings", R"({"code":"success","data":{"host":"data","objectKey":"code","formParameters":{"code":"a","data":"b"}}})", false},
        Body{"SameNameInArrayItems", R"({"code":"success","data":[{"a":1},{"a":2}],"message":"a"})", false}),
    [](const ::testing::TestParamInfo<Body>& info) { return std::string(info.param.name); });
