// Bodies whose objects repeat a name, through every handler: those Qt would
// leak on fail before Qt reads them, repeats of plain values still parse (why:
// ResponseHandling/RepeatedNames.h).

#include "ResponseHandling/PyloSimpleDataResponseHandler.h"
#include "ResponseHandling/SimpleDataResponseHandler.h"
#include "ZentOrqStoreService/ResponseHandlers/PyloUploadPolicyResponseHandler.h"
#include "support/ByLabel.h"
#include "support/Handlers.h"
#include "support/LoopbackServer.h"
#include "support/NameSpellings.h"
#include "support/Network.h"

#include <gtest/gtest.h>

#include <utility>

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
        auto outcome = RunHandler(handler, reply.get());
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
        Body{"ManyRepeats",
             "{\"code\":\"success\",\"data\":{" +
                 [] {
                     std::string members = "\"a\":[1]";
                     for (int i = 0; i < 20000; ++i)
                         members += ",\"a\":[1]";
                     return members;
                 }() +
                 "}}",
             true},
        Body{"ContainerLastAfterScalars", R"({"code":"success","data":"k","data":{"a":1}})", true},
        // Qt's own sort drops the object here, though it stands last (the body
        // a longer fuzz run found).
        Body{"SeventeenMembersLastAnObject",
             R"({"code":"success","data":{)" +
                 [] {
                     std::string members;
                     for (int i = 0; i < 16; ++i)
                         members += R"("":"",)";
                     return members;
                 }() +
                 R"("":{"":""}}})",
             true},
        Body{"ContainerInTheMiddleOfScalars", R"({"code":"success","data":{"a":1,"a":[2],"a":3}})", true},
        // Repeats of plain values only, equal names in different objects or as
        // values: Qt reads them without a leak.
        Body{"ScalarRepeats", R"({"code":"success","code":"success","data":"k","data":"k"})", false},
        Body{"SeventeenScalarRepeats",
             R"({"code":"success","data":"k",)" +
                 [] {
                     std::string members;
                     for (int i = 0; i < 17; ++i)
                         members += R"("x":1,)";
                     return members;
                 }() +
                 R"("y":{}})",
             false},
        Body{"SameNameInSiblings",
             R"({"code":"success","data":{"host":"data","objectKey":"code","formParameters":{"code":"a","data":"b"}}})",
             false},
        Body{"SameNameInArrayItems", R"({"code":"success","data":[{"a":1},{"a":2}],"message":"a"})", false}),
    [](const ::testing::TestParamInfo<Body>& info) { return std::string(info.param.name); });

namespace {

struct Malformed {
    const char* name;
    std::string repeating; // a body that repeats a name with an object among its values
    std::string distinct;  // the same body with that name spelt differently each time
};

void PrintTo(const Malformed& body, std::ostream* os) { *os << body.name; }

class MalformedRepeats : public ::testing::TestWithParam<Malformed> {};

} // namespace

// The repeats are turned down only in a body that is otherwise well-formed; a
// malformed one fails as it would without them, with Qt's parse error number.
TEST_P(MalformedRepeats, KeepTheParseErrorOfTheBody)
{
    LoopbackServer server;
    QNetworkAccessManager manager;
    const auto error = [&](const std::string& body) {
        server.AnswerJson(body);
        const ReplyPtr reply = FinishedGet(manager, QUrl(server.Url("/x")));
        PyloUploadPolicyResponseHandler handler;
        const auto outcome = RunHandler(handler, reply.get());
        EXPECT_EQ(outcome.result, nullptr);
        return outcome.error;
    };
    const std::wstring expected = error(GetParam().distinct);
    EXPECT_EQ(expected.rfind(L"fail to parse response body:error type - ", 0), 0u)
        << std::string(expected.begin(), expected.end());
    EXPECT_EQ(error(GetParam().repeating), expected);
}

INSTANTIATE_TEST_SUITE_P(Bodies, MalformedRepeats,
                         ::testing::Values(Malformed{"CutShort", R"({"code":"success","data":{"a":[1],"a":[2])",
                                                     R"({"code":"success","data":{"a":[1],"b":[2])"},
                                           Malformed{"TrailingComma", R"({"code":"success","data":{"a":{},"a":{},}})",
                                                     R"({"code":"success","data":{"a":{},"b":{},}})"},
                                           Malformed{"GarbageAtTheEnd", R"({"code":"success","data":{"a":[],"a":1}} x)",
                                                     R"({"code":"success","data":{"a":[],"b":1}} x)"},
                                           Malformed{"BadValueInASibling", R"({"data":{"a":[1],"a":[2]},"code":tru})",
                                                     R"({"data":{"a":[1],"b":[2]},"code":tru})"},
                                           Malformed{"InvalidUtf8AfterAnEscapedRepeat",
                                                     "{\"data\":{\"a\":[1],\"\\u0061\":[2]},\"c\":\"\xff\"}",
                                                     "{\"data\":{\"a\":[1],\"b\":[2]},\"c\":\"\xff\"}"}),
                         [](const ::testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

namespace {

class NameSpelling : public ::testing::TestWithParam<NameSpellings> {};

} // namespace

// Names Qt's repeat check takes for one fail as repeats, in either order; those
// it keeps apart still parse. In the first order, the first row's body is the
// one the fuzz run found.
TEST_P(NameSpelling, FailsAsARepeatWhereQtTakesTheNamesForOne)
{
    LoopbackServer server;
    QNetworkAccessManager manager;
    const NameSpellings& names = GetParam();
    for (const auto& [first, second] : {std::pair(names.first, names.second), std::pair(names.second, names.first)}) {
        server.AnswerJson(R"({"code":"success","data":{"host":"h",")" + first + R"(":{"a":"1"},")" + second +
                          R"(":{"b":"2"}},"message":""})");
        const auto error = [&](auto&& handler) {
            const ReplyPtr reply = FinishedGet(manager, QUrl(server.Url("/x")));
            return RunHandler(handler, reply.get()).error;
        };
        const std::wstring expected = names.oneToQt ? L"fail to parse response body:duplicate key" : L"";
        EXPECT_EQ(error(PyloSimpleDataResponseHandler<std::wstring>()), expected);
        EXPECT_EQ(error(SimpleDataResponseHandler<std::wstring>()), expected);
        EXPECT_EQ(error(PyloUploadPolicyResponseHandler()), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, NameSpelling, ::testing::ValuesIn(NameSpellingsTable()), ByLabel());
