// The upload-policy handler on real replies.

#include "ZentOrqStoreService/ResponseHandlers/PyloUploadPolicyResponseHandler.h"
#include "support/Handlers.h"
#include "support/LogCapture.h"
#include "support/LoopbackServer.h"
#include "support/Network.h"

#include <gtest/gtest.h>

using namespace zentorq;
using namespace zentorq::test;
using Fields = PyloUploadPolicy::FormParameters;

namespace {

// Runs PyloUploadPolicyResponseHandler on finished replies fetched from a loopback server, and
// checks the policy and the error text that come out. Handle wraps the given data in a success
// envelope, fetches it through Reply and passes the reply to the fixture's handler; tests that
// need another envelope set the answer themselves. One handler serves a whole test, so a result
// left over from an earlier reply would show.
class UploadPolicyHandler : public ::testing::Test {
protected:
    ReplyPtr Reply(const std::string& dataJson)
    {
        server.AnswerJson(Envelope("success", "", dataJson));
        return FinishedGet(manager, QUrl(server.Url("/api/stores/post_policy")));
    }

    Outcome<std::shared_ptr<PyloUploadPolicy>> Handle(const std::string& dataJson)
    {
        // Held in a local because the handler gets a bare pointer: the reply has to live until
        // RunHandler returns. The outcome is used after it has gone.
        ReplyPtr reply = Reply(dataJson);
        return RunHandler(handler, reply.get());
    }

    LoopbackServer server;
    QNetworkAccessManager manager;
    PyloUploadPolicyResponseHandler handler;
};

} // namespace

TEST_F(UploadPolicyHandler, DataObjects)
{
    struct Case {
        const char* what;
        std::string data;
        bool null;
        std::wstring host, key;
        Fields fields;
    };
    // Stricter than the blocking client's table: a host of 5 gives an empty string, and a number
    // or boolean among the form fields keeps its name but loses its value. An empty object gives
    // null here, yet an object with just an unknown key gives a policy with empty fields.
    const Case cases[] = {
        {"fields in ascending name order",
         R"({"host":"h","objectKey":"k","formParameters":{"b":"3","A":"1","a":"2"}})",
         false,
         L"h",
         L"k",
         {{L"A", L"1"}, {L"a", L"2"}, {L"b", L"3"}}},
        {"only host", R"({"host":"h"})", false, L"h", L"", {}},
        {"only another key", R"({"other":"x"})", false, L"", L"", {}},
        {"host a number", R"({"host":5,"objectKey":"k"})", false, L"", L"k", {}},
        {"non-string values",
         R"({"formParameters":{"n":1,"t":true,"z":null,"r":[1],"o":{}}})",
         false,
         L"",
         L"",
         {{L"n", L""}, {L"o", L""}, {L"r", L""}, {L"t", L""}, {L"z", L""}}},
        {"formParameters an array", R"({"host":"h","formParameters":[["a","b"]]})", false, L"h", L"", {}},
        {"formParameters a string", R"({"host":"h","formParameters":"a=b"})", false, L"h", L"", {}},
        {"non-ASCII",
         R"({"host":"h\u00e9","formParameters":{"\u4e2d":"v\u00e9"}})",
         false,
         L"h\u00e9",
         L"",
         {{L"\u4e2d", L"v\u00e9"}}},
        {"empty object", "{}", true, L"", L"", {}},
        {"a string", "\"policy\"", true, L"", L"", {}},
        {"null", "null", true, L"", L"", {}},
        {"an array", "[{\"host\":\"h\"}]", true, L"", L"", {}},
    };
    for (const Case& c : cases) {
        const auto outcome = Handle(c.data);
        // Checked for the null cases too: data of the wrong type gives no policy but is not
        // reported as an error.
        EXPECT_EQ(outcome.error, L"") << c.what;
        ASSERT_EQ(outcome.result == nullptr, c.null) << c.what;
        if (!outcome.result)
            continue;
        EXPECT_EQ(outcome.result->Host(), c.host) << c.what;
        EXPECT_EQ(outcome.result->ObjectKey(), c.key) << c.what;
        EXPECT_EQ(outcome.result->GetFormParameters(), c.fields) << c.what;
    }
}

TEST_F(UploadPolicyHandler, EnvelopeWithoutDataGivesNullAndNoError)
{
    server.AnswerJson("{\"code\":\"success\"}");
    ReplyPtr reply = FinishedGet(manager, QUrl(server.Url("/")));
    const auto outcome = RunHandler(handler, reply.get());
    EXPECT_EQ(outcome.result, nullptr);
    EXPECT_EQ(outcome.error, L"");
}

TEST_F(UploadPolicyHandler, FailedEnvelopeNeverReadsData)
{
    // The data holds a usable host, so a null result shows that the code decides first. The
    // blocking client differs: it returns the policy even when the code is "fail".
    server.AnswerJson(Envelope("fail", "quota", R"({"host":"h"})"));
    ReplyPtr reply = FinishedGet(manager, QUrl(server.Url("/")));
    const auto outcome = RunHandler(handler, reply.get());
    EXPECT_EQ(outcome.result, nullptr);
    EXPECT_EQ(outcome.error, L"internal request error: custom code - fail, message - quota");
}

TEST_F(UploadPolicyHandler, EachCallMakesItsOwnRecordAndCopiesShareIt)
{
    ReplyPtr first = Reply(R"({"host":"one"})");
    ReplyPtr second = Reply(R"({"host":"two"})");
    std::wstring error;
    const auto a = handler.Handle(first.get(), error);
    // The copy starts with a share of the first policy. Handling a null reply makes it give that
    // share up, which leaves the two owners counted below.
    PyloUploadPolicyResponseHandler copy(handler);
    const auto shared = copy.Handle(nullptr, error);
    EXPECT_EQ(shared, nullptr);
    EXPECT_EQ(a.use_count(), 2); // the caller's and the original handler's
    // The handler lets go of the first policy and keeps the second. It makes a new record instead
    // of refilling the old one, so the caller's first policy still says "one" and is left with a
    // single owner.
    const auto b = handler.Handle(second.get(), error);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->Host(), L"one");
    EXPECT_EQ(b->Host(), L"two");
    EXPECT_EQ(a.use_count(), 1);

    PyloUploadPolicyResponseHandler assigned;
    assigned = handler;
    // The three owners are b, the original handler and the one assigned from it.
    EXPECT_EQ(b.use_count(), 3);
}
