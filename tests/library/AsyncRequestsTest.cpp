// The asynchronous requests, from the call to the finished custom reply.

#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/UserService.h"
#include "ZentOrqStoreService/PyloStoreClient.h"
#include "support/ClientAccess.h"
#include "support/LogCapture.h"
#include "support/LoopbackServer.h"
#include "support/Network.h"
#include "support/SettingsGuard.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using namespace zentorq;
using namespace zentorq::test;
using Fields = PyloUploadPolicy::FormParameters;

namespace {

// The fields are deliberately out of order, and "A" and "a" differ only in case, so the policy
// test can check both the sorting and that neither name replaces the other.
const std::string kPolicyData =
    R"({"host":"http://store/b","objectKey":"objects/k","formParameters":{"x-amz-date":"d","b":"3","A":"1","a":"2"}})";

// Answers the object key "objects/<md5>" and a fixed policy.
void StoreLike(const httplib::Request& req, httplib::Response& res)
{
    if (req.path.find("object_key") != std::string::npos)
        res.set_content(Envelope("success", "", "\"objects/" + req.get_param_value("md5") + "\""), "application/json");
    else
        res.set_content(Envelope("success", "", kPolicyData), "application/json");
}

// Each test gets its own loopback server and a client pointed at it. The members are destroyed in
// reverse order: the client first, then the server it talks to, and the settings guard last.
class AsyncRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        SignInTestUser();
        UseBase(server.Url("/api"));
    }
    // The address is set before the client is made, so the new client works with it whether it
    // reads the address when built or at each request. Replacing the client destroys the earlier
    // one, so replies still running should be finished first.
    void UseBase(const QString& base)
    {
        EnvService::SetPyloApiEndPoint(base.toStdWString());
        client = std::make_unique<PyloStoreClient>();
    }

    // Takes ownership of the raw reply and waits for it to end. A timeout is a non-fatal failure
    // and the reply is still returned, because gtest's ASSERT macros cannot be used in a function
    // that returns a value. In Finished(...)->Result() the reply lives until the end of the full
    // expression, so a reference into it must not be kept.
    template <typename T>
    std::unique_ptr<CustomReply<T>> Finished(CustomReply<T>* reply)
    {
        std::unique_ptr<CustomReply<T>> owned(reply);
        EXPECT_TRUE(WaitFinished(reply));
        return owned;
    }

    SettingsGuard m_settings;
    LoopbackServer server{&StoreLike};
    std::unique_ptr<PyloStoreClient> client;
};

} // namespace

TEST_F(AsyncRequests, ObjectKeyIsOneGetWithTheTokenAndNoContentType)
{
    // Capturing starts before the call, since the URL record is expected as the first one.
    LogCapture capture;
    // The single upper-case E shows that the MD5 text is passed on as given, with no change of
    // case.
    const auto reply = Finished(client->GetObjectKey(L"d41d8cd98f00b204E9800998ecf8427e"));
    EXPECT_EQ(reply->Result(), L"objects/d41d8cd98f00b204E9800998ecf8427e");
    EXPECT_EQ(reply->ErrorMessage(), L"");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/stores/object_key?md5=d41d8cd98f00b204E9800998ecf8427e");
    EXPECT_EQ(requests[0].Header("Authorization"), QString::fromWCharArray(kTestToken).toStdString());
    // A GET has no body for a content type to describe.
    EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
    const QStringList texts = capture.Texts();
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts[0], "request for object key. request url:" +
                            server.Url("/api/stores/object_key?md5=d41d8cd98f00b204E9800998ecf8427e"));
}

TEST_F(AsyncRequests, PolicyIsOnePostWithTheIndentedBodyByteForByte)
{
    LogCapture capture;
    // U+1F600 is a surrogate pair in a Windows std::wstring, one character elsewhere.
    const std::wstring name = L"a \"q\" b\\c\t\u0001 \u00e9\u4e2d\U0001F600.bin";
    const auto reply = Finished(client->GetUploadPolicy(L"d41d8cd9", name));
    ASSERT_NE(reply->Result(), nullptr);
    EXPECT_EQ(reply->ErrorMessage(), L"");
    EXPECT_EQ(reply->Result()->Host(), L"http://store/b");
    EXPECT_EQ(reply->Result()->ObjectKey(), L"objects/k");
    // The fields come back ordered by character code, upper case first: A, a, b, x-amz-date,
    // although the server sent x-amz-date first.
    EXPECT_EQ(reply->Result()->GetFormParameters(),
              (Fields{{L"A", L"1"}, {L"a", L"2"}, {L"b", L"3"}, {L"x-amz-date", L"d"}}));

    // The body is UTF-8 with four-space indentation and a final newline. The quote, the backslash,
    // the tab and U+0001 are escaped; the other characters go out as raw bytes, such as c3 a9 for
    // U+00E9 and f0 9f 98 80 for U+1F600, on platforms with either width of wchar_t.
    const std::string body = "{\n    \"md5\": \"d41d8cd9\",\n    \"name\": \"a \\\"q\\\" b\\\\c\\t\\u0001 "
                             "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80.bin\"\n}\n";
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/stores/post_policy");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].Header("Authorization"), QString::fromWCharArray(kTestToken).toStdString());
    EXPECT_EQ(requests[0].body, body);
    const QStringList texts = capture.Texts();
    // At least three records, because only the first three are looked at: URL, authorization,
    // body. The check is fatal so that the indexing below stays in range.
    ASSERT_GE(texts.size(), 3);
    EXPECT_EQ(texts[0], "request for upload policy. request url:" + server.Url("/api/stores/post_policy"));
    EXPECT_TRUE(texts[1].startsWith("Authorization header: "));
    EXPECT_EQ(texts[2], "request for upload policy. request body:" + QString::fromUtf8(body.c_str()));
}

TEST_F(AsyncRequests, BaseAddressWithATrailingSlashKeepsBothSlashes)
{
    // The base ends in a slash and the path begins with one, so the target has "/api//stores". The
    // doubled slash is the expected result here, not something to be tidied away.
    UseBase(server.Url("/api/"));
    Finished(client->GetObjectKey(L"m"));
    Finished(client->GetUploadPolicy(L"m", L"n"));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api//stores/object_key?md5=m");
    EXPECT_EQ(requests[1].target, "/api//stores/post_policy");
}

// The base address is joined to the path, never read as a template: substituted
// before the MD5 text, its "%2F" would be a place marker for the MD5 text.
TEST_F(AsyncRequests, BaseAddressHoldingAPercentEscapeReachesTheServiceUnchangedInBothForms)
{
    UseBase(server.Url("/a%2Fb/api"));
    LogCapture capture;
    // Each call ends before the next begins, so the server's list has a fixed order: key and
    // policy asynchronously, then key and policy by the blocking form.
    EXPECT_EQ(Finished(client->GetObjectKey(L"m"))->Result(), L"objects/m");
    EXPECT_EQ(
        capture.Texts().value(0).toStdString(),
        ("request for object key. request url:" + server.Url("/a%2Fb/api/stores/object_key?md5=m")).toStdString());
    Finished(client->GetUploadPolicy(L"m", L"n"));
    EXPECT_EQ(client->GetObjectKeyByHttp(L"m"), L"objects/m");
    client->GetUploadPolicyByHttp(L"m", L"n");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, "/a%2Fb/api/stores/object_key?md5=m");
    EXPECT_EQ(requests[1].target, "/a%2Fb/api/stores/post_policy");
    EXPECT_EQ(requests[2].target, "/a%2Fb/api/stores/object_key?md5=m");
    EXPECT_EQ(requests[3].target, "/a%2Fb/api/stores/post_policy");
}

TEST_F(AsyncRequests, Md5TextReachesTheServiceAsExactlyOneParameterInBothForms)
{
    // Most of these would change or break the query if sent raw. "a&md5=b" would arrive as two md5
    // parameters, "x#frag" would lose its end as a fragment, "a+b" could be read as "a b", and
    // "%26" has to arrive as those three characters and not as "&".
    const std::wstring texts[] = {L"a&md5=b", L"x#frag", L"50%",          L"a+b", L"a/b?c=d",
                                  L"a b",     L"a\r\nb", L"\u00e9\u4e2d", L"%26", L"0123456789abcdef"};
    for (const std::wstring& text : texts) {
        // A new capture for every text, so that record 0 belongs to this text's request.
        LogCapture capture;
        const auto reply = Finished(client->GetObjectKey(text));
        EXPECT_EQ(reply->Result(), L"objects/" + text);
        // The expected log text is built with Qt's own percent-encoding, which turns "a&md5=b"
        // into "a%26md5%3Db".
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdWString(text)));
        EXPECT_EQ(capture.Texts().value(0),
                  "request for object key. request url:" + server.Url("/api/stores/object_key?md5=") + encoded);
        EXPECT_EQ(client->GetObjectKeyByHttp(text), L"objects/" + text);
    }
    const auto requests = server.Requests();
    // Ten texts, each sent once by either form, make 20 requests. They alternate, so requests 2n
    // and 2n + 1 both belong to texts[n], which is what i / 2 picks below.
    ASSERT_EQ(requests.size(), 2 * std::size(texts));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].path, "/api/stores/object_key");
        // Fatal, because the next line dereferences the result of find without checking it.
        ASSERT_EQ(requests[i].params.size(), 1u) << requests[i].target;
        EXPECT_EQ(QString::fromStdString(requests[i].params.find("md5")->second).toStdWString(), texts[i / 2]);
    }
    // An ordinary MD5 has nothing to encode, so the raw target shows it unchanged.
    EXPECT_EQ(requests.back().target, "/api/stores/object_key?md5=0123456789abcdef");
}

TEST_F(AsyncRequests, WithoutAManagerNothingIsSentAndTheWarningNamesTheCheck)
{
    // Takes the network manager away from the finished client, the only way the test has to reach
    // the check for a missing one.
    PyloStoreClientTestAccess::Manager(*client).reset();
    LogCapture capture;
    // Held directly and not through Finished, because these replies never end and the wait would
    // fail. They are still returned as objects, and the caller still owns them.
    std::unique_ptr<CustomReply<std::wstring>> key(client->GetObjectKey(L"m"));
    std::unique_ptr<CustomReply<std::shared_ptr<PyloUploadPolicy>>> policy(client->GetUploadPolicy(L"m", L"n"));

    const auto records = capture.Records();
    // The key request logs three records (URL, authorization, warning) and the policy request
    // four, with the body before the warning. That puts the warnings at 2 and 6 and the Debug
    // record of the first request at 1.
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[0].Text(), "request for object key. request url:" + server.Url("/api/stores/object_key?md5=m"));
    EXPECT_EQ(records[1].level, LogLevel::Debug);
    EXPECT_TRUE(records[3].Text().startsWith("request for upload policy. request url:"));
    EXPECT_TRUE(records[5].Text().startsWith("request for upload policy. request body:{\n"));
    // Any line number is accepted, so edits to the client do not break the test, but the path must
    // be absolute. The captured group gives the function's name, which the loop compares with the
    // request that logged the warning.
    const QRegularExpression warning(
        QString::fromUtf8("^/.*ZentOrqStoreService/PyloStoreClient\\.cpp:[0-9]+ "
                          "zentorq::PyloStoreClient::(GetObjectKey|GetUploadPolicy): "
                          "m_spNetworkAccessManager 为空 \\[owner zentorq-store, 2020-09-22\\]$"));
    for (int i : {2, 6}) {
        EXPECT_EQ(records[i].level, LogLevel::Warn);
        const auto match = warning.match(records[i].Text());
        EXPECT_TRUE(match.hasMatch()) << records[i].Text().toStdString();
        EXPECT_EQ(match.captured(1), i == 2 ? "GetObjectKey" : "GetUploadPolicy");
    }

    EXPECT_EQ(key->ResponseHandler(), nullptr);
    EXPECT_EQ(policy->ResponseHandler(), nullptr);
    // A request of the test's own, made after both, is answered while the
    // event loop turns: the server holds it alone, and neither reply ended.
    QNetworkAccessManager manager;
    const ReplyPtr marker = FinishedGet(manager, QUrl(server.Url("/marker")));
    ASSERT_TRUE(marker->isFinished());
    EXPECT_FALSE(key->IsFinished());
    EXPECT_FALSE(policy->IsFinished());
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/marker");
}

// Replies that run at the same time must not mix up their results or share a handler. Both
// requests are started before either is waited for, so they really overlap.
TEST_F(AsyncRequests, EveryRequestHasItsOwnReplyAndHandler)
{
    std::unique_ptr<CustomReply<std::wstring>> first(client->GetObjectKey(L"one"));
    std::unique_ptr<CustomReply<std::wstring>> second(client->GetObjectKey(L"two"));
    EXPECT_NE(first.get(), second.get());
    ASSERT_NE(first->ResponseHandler(), nullptr);
    EXPECT_NE(first->ResponseHandler(), second->ResponseHandler());
    // A count of 1 means the reply alone owns its handler. It also depends on ResponseHandler()
    // giving a reference, as a returned copy would itself raise the count to 2.
    EXPECT_EQ(first->ResponseHandler().use_count(), 1);
    ASSERT_TRUE(WaitFinished(first.get()));
    ASSERT_TRUE(WaitFinished(second.get()));
    EXPECT_EQ(first->Result(), L"objects/one");
    EXPECT_EQ(second->Result(), L"objects/two");

    std::vector<std::unique_ptr<CustomReply<std::wstring>>> keys;
    std::vector<std::unique_ptr<CustomReply<std::shared_ptr<PyloUploadPolicy>>>> policies;
    // Starts 400 requests before waiting for any. Each key carries its own number, so a swapped
    // result shows; the policies are all alike, so for them only arrival without an error is
    // checked.
    for (int i = 0; i < 200; ++i) {
        keys.emplace_back(client->GetObjectKey(std::to_wstring(i)));
        policies.emplace_back(client->GetUploadPolicy(std::to_wstring(i), L"n"));
    }
    // Waits in index order although the replies may end in any order, so WaitFinished also has to
    // succeed for a reply that ended earlier.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(WaitFinished(keys[i].get()));
        ASSERT_TRUE(WaitFinished(policies[i].get()));
        EXPECT_EQ(keys[i]->Result(), L"objects/" + std::to_wstring(i));
        ASSERT_NE(policies[i]->Result(), nullptr);
        EXPECT_EQ(policies[i]->ErrorMessage(), L"");
    }
}

TEST_F(AsyncRequests, FailuresEndInTheHandlersText)
{
    // Takes the place of StoreLike's answers and stays in force until the next AnswerJson, so both
    // requests below get this refusal.
    server.AnswerJson(Envelope("fail", "quota exceeded", "null"));
    EXPECT_EQ(Finished(client->GetObjectKey(L"m"))->ErrorMessage(),
              L"internal request error: custom code - fail, message - quota exceeded");
    const auto refusedPolicy = Finished(client->GetUploadPolicy(L"m", L"n"));
    EXPECT_EQ(refusedPolicy->ErrorMessage(), L"internal request error: custom code - fail, message - quota exceeded");
    // A failed policy request leaves a null pointer where a failed key request leaves an empty
    // string, so callers have to check before using the policy.
    EXPECT_EQ(refusedPolicy->Result(), nullptr);

    // The body is a valid success envelope on purpose: with status 500 the HTTP error decides, and
    // the key "k" in the body must not be returned.
    server.AnswerJson(Envelope("success", "", "\"k\""), 500);
    const auto failed = Finished(client->GetObjectKey(L"m"));
    EXPECT_EQ(failed->Result(), L"");
    EXPECT_EQ(QString::fromStdWString(failed->ErrorMessage()),
              "request error:http code - 500, message - Error transferring " +
                  server.Url("/api/stores/object_key?md5=m") + " - server replied: Internal Server Error");

    // Nothing listens on this port, so no HTTP answer exists and the text reports code 0. UseBase
    // also replaces the client, so the remaining requests no longer go to the loopback server.
    UseBase(QStringLiteral("http://127.0.0.1:%1/api").arg(ClosedPort()));
    EXPECT_EQ(Finished(client->GetObjectKey(L"m"))->ErrorMessage(),
              L"request error:http code - 0, message - Connection refused");
    EXPECT_EQ(Finished(client->GetUploadPolicy(L"m", L"n"))->ErrorMessage(),
              L"request error:http code - 0, message - Connection refused");
}

TEST_F(AsyncRequests, AuthorizationRecordIsDebugAndHoldsNoPartOfTheToken)
{
    LogCapture capture;
    Finished(client->GetObjectKey(L"m"));
    Finished(client->GetUploadPolicy(L"m", L"n"));
    const auto debug = capture.Records(LogLevel::Debug);
    // One Debug record for each of the two requests; the count also keeps the loop below from
    // passing on an empty list.
    ASSERT_EQ(debug.size(), 2u);
    const QString token = QString::fromWCharArray(kTestToken);
    for (const CapturedRecord& record : debug) {
        EXPECT_TRUE(record.Text().startsWith("Authorization header: "));
        // Looks for every run of four characters of the token, so a shortened or partly masked
        // token is caught as well. A token of 10 characters gives 7 runs, starting at 0 to 6; one
        // shorter than four would give none and check nothing.
        for (int i = 0; i + 4 <= token.size(); ++i)
            EXPECT_FALSE(record.Text().contains(token.mid(i, 4))) << record.Text().toStdString();
    }
}

// The answers the two forms read differently on purpose, as docs/internals/request-forms.md
// lists them: the asynchronous form reads the envelope with Qt, the blocking one
// "data" alone with jsoncpp.
TEST_F(AsyncRequests, AnswersTheTwoFormsReadDifferently)
{
    // One answer and what either form makes of it. The blocking form has no error column, as only
    // its returned key is compared.
    struct Case {
        const char* what;
        std::string body;
        std::wstring asyncKey, asyncError, blockingKey;
    };
    // The parser's error number follows this prefix: the cases expect 9 for the invalid UTF-8 and
    // 5 for the comments.
    const std::wstring unparsable = L"fail to parse response body:error type - ";
    // In most rows the blocking form yields a key where the asynchronous one yields none: it
    // ignores the error code, turns 42 and true into text, replaces the bad byte with U+FFFD and
    // accepts comments. The byte-order mark is the reverse: only the asynchronous form gets the
    // key. A number or boolean leaves the asynchronous form with an empty key and no error text,
    // so an empty error does not prove that a key was found.
    const Case cases[] = {
        {"error code", Envelope("fail", "no", "\"objects/k\""), L"",
         L"internal request error: custom code - fail, message - no", L"objects/k"},
        {"data a number", Envelope("success", "", "42"), L"", L"", L"42"},
        {"data a boolean", Envelope("success", "", "true"), L"", L"", L"true"},
        {"text not valid UTF-8", Envelope("success", "", "\"objects/\xff\""), L"", unparsable + L"9",
         L"objects/\ufffd"},
        {"byte-order mark first", "\xEF\xBB\xBF" + Envelope("success", "", "\"objects/k\""), L"objects/k", L"", L""},
        {"comments", "/* c */ {\"code\":\"success\", // x\n\"data\":\"objects/k\"}", L"", unparsable + L"5",
         L"objects/k"},
    };
    for (const Case& c : cases) {
        // The answer stays set for both calls below, so the two forms read the same bytes.
        server.AnswerJson(c.body);
        const auto reply = Finished(client->GetObjectKey(L"m"));
        EXPECT_EQ(reply->Result(), c.asyncKey) << c.what;
        EXPECT_EQ(reply->ErrorMessage(), c.asyncError) << c.what;
        EXPECT_EQ(client->GetObjectKeyByHttp(L"m"), c.blockingKey) << c.what;
    }
}
