// The blocking requests, against a real HTTP server on loopback.

#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/UserService.h"
#include "ZentOrqStoreService/PyloStoreClient.h"
#include "support/LogCapture.h"
#include "support/LoopbackServer.h"
#include "support/SettingsGuard.h"

#include <gtest/gtest.h>

using namespace zentorq;
using namespace zentorq::test;
using Fields = PyloUploadPolicy::FormParameters;

namespace {

// Drives PyloStoreClient's two blocking calls against a loopback server and checks both what was
// sent and what came back as a key or a policy. The fixture signs in a test user and points the
// endpoint at its own server. A test then sets the answer, calls the client and reads the recorded
// requests. The tables of answers keep one server and one client and replace the answer before
// each call.
class SyncRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        SignInTestUser();
        EnvService::SetPyloApiEndPoint(server.Url("/api").toStdWString());
    }
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    // If nothing was recorded the caller gets an empty record, so its own checks fail instead of
    // front() being called on an empty list.
    RecordedRequest OnlyRequest() const
    {
        const auto requests = server.Requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? RecordedRequest{} : requests.front();
    }

    // Members are built before SetUp runs, so the guard records the settings from before the
    // sign-in and the endpoint change. Declared first, it is destroyed last, after the server has
    // gone.
    SettingsGuard m_settings;
    LoopbackServer server;
};

// The form fields stand in the text as b, A, a. The policy table expects A, a, b, the order by
// character code, in which capitals come before small letters.
const std::string kPolicyData =
    R"({"host":"http://store/b","objectKey":"objects/k","formParameters":{"b":"3","A":"1","a":"2"}})";

} // namespace

TEST_F(SyncRequests, ObjectKeyIsAGetWithTheTokenAndLogsThePath)
{
    server.AnswerJson(Envelope("success", "", "\"objects/abc\""));
    LogCapture capture;
    // Digits and letters of both cases: the text has to reach the query as given, without case
    // folding.
    EXPECT_EQ(PyloStoreClient().GetObjectKeyByHttp(L"0123456789abcdefABCDEF0123456789"), L"objects/abc");

    const RecordedRequest request = OnlyRequest();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/stores/object_key?md5=0123456789abcdefABCDEF0123456789");
    EXPECT_EQ(request.Header("Authorization"), QString::fromWCharArray(kTestToken).toStdString());
    EXPECT_EQ(request.Header("X-User-Id"), "user-42");
    EXPECT_TRUE(request.body.empty());
    // Comparing the full list also shows that one record is written, with the path alone and
    // neither the base address nor the token.
    EXPECT_EQ(capture.Texts(), QStringList{"request for object key. request url:/stores/object_key?md5="
                                           "0123456789abcdefABCDEF0123456789"});
}

TEST_F(SyncRequests, PolicyIsAPostWithTheIndentedBodyByteForByte)
{
    server.AnswerJson(Envelope("success", "", kPolicyData));
    LogCapture capture;
    // U+1F600 is a surrogate pair in a Windows std::wstring, one character elsewhere.
    const std::wstring name = L"a \"q\" b\\c \u00e9\u4e2d\U0001F600\u0001.txt";
    ASSERT_NE(PyloStoreClient().GetUploadPolicyByHttp(L"d41d8cd9", name), nullptr);

    // Compared as a whole, so the four-space indent, md5 ahead of name and the closing line break
    // are all part of what the service is sent.
    const std::string body = "{\n    \"md5\": \"d41d8cd9\",\n    \"name\": \"a \\\"q\\\" b\\\\c "
                             "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\\u0001.txt\"\n}\n";
    const RecordedRequest request = OnlyRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/stores/post_policy");
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(capture.Texts(),
              (QStringList{"request for upload policy. request url:stores/post_policy",
                           "request for upload policy. request body:" + QString::fromUtf8(body.c_str())}));
}

TEST_F(SyncRequests, BaseAddressWithATrailingSlashGetsOneSlash)
{
    // Replaces the endpoint from SetUp, which has no trailing slash.
    EnvService::SetPyloApiEndPoint(server.Url("/api/").toStdWString());
    server.AnswerJson(Envelope("success", "", "\"k\""));
    PyloStoreClient client;
    // The two calls use different path styles: this one starts with a slash, the policy path does
    // not. With a base ending in a slash, the first needs one removed and the second must be left
    // as it is.
    client.GetObjectKeyByHttp(L"m");
    client.GetUploadPolicyByHttp(L"m", L"n");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/stores/object_key?md5=m");
    EXPECT_EQ(requests[1].target, "/api/stores/post_policy");
}

TEST_F(SyncRequests, WithoutUserOrTokenTheExchangeStillHappensWithoutCredentials)
{
    server.AnswerJson(Envelope("success", "", "\"k\""));
    UserService::SignOut();
    EXPECT_EQ(PyloStoreClient().GetObjectKeyByHttp(L"m"), L"k");
    // The second way to lack credentials: a user with an id but an empty token. X-User-Id is left
    // out here too, so the two headers are sent together or not at all.
    UserService::SignIn(L"user-1", L"");
    server.AnswerJson(Envelope("success", "", kPolicyData));
    EXPECT_NE(PyloStoreClient().GetUploadPolicyByHttp(L"m", L"n"), nullptr);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const RecordedRequest& request : requests) {
        EXPECT_FALSE(request.HasHeader("Authorization"));
        EXPECT_FALSE(request.HasHeader("X-User-Id"));
    }
}

TEST_F(SyncRequests, Md5TextReachesTheServiceAsExactlyOneParameter)
{
    server.AnswerJson(Envelope("success", "", "\"k\""));
    // Sent raw, these would change the query: & starts a second parameter, # begins a fragment,
    // and + may be read as a blank. The percent sign needs escaping too: "%26" has to travel as
    // "%2526" to come back as "%26" and not as "&".
    const std::wstring texts[] = {L"a&md5=b", L"x#frag", L"50%",          L"a+b", L"a/b?c=d",
                                  L"a b",     L"a\r\nb", L"\u00e9\u4e2d", L"%26"};
    PyloStoreClient client;
    for (const std::wstring& text : texts)
        EXPECT_EQ(client.GetObjectKeyByHttp(text), L"k");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), std::size(texts));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // The path is checked apart from the query, so a slash or question mark from the text that
        // ended up in it would be seen.
        EXPECT_EQ(requests[i].path, "/api/stores/object_key");
        EXPECT_EQ(requests[i].params.size(), 1u);
        EXPECT_EQ(requests[i].params.count("md5"), 1u);
        EXPECT_EQ(QString::fromStdString(requests[i].params.find("md5")->second).toStdWString(), texts[i]);
    }
}

TEST_F(SyncRequests, ObjectKeyAnswers)
{
    struct Case {
        const char* what;
        std::string body;
        int status;
        std::wstring key;
    };
    // The key depends on the HTTP status, on the JSON being readable and on the type of data, but
    // not on the envelope's code: "fail" with a string still gives the key. Numbers and booleans
    // become text, while null, objects and arrays give an empty key. The 100000 open brackets have
    // to end as an ordinary empty result, without exhausting the stack. Bytes after the complete
    // object do no harm.
    const Case cases[] = {
        {"data string", Envelope("success", "", "\"objects/k\""), 200, L"objects/k"},
        {"non-ASCII data", Envelope("success", "", "\"\xc3\xa9\""), 200, L"\u00e9"},
        // Surrogate pairs in a Windows std::wstring.
        {"data outside the basic plane", Envelope("success", "", "\"\xf0\x9f\x98\x80/k\""), 200, L"\U0001F600/k"},
        {"data with an escaped surrogate pair", Envelope("success", "", R"("\ud83d\ude00")"), 200, L"\U0001F600"},
        {"data of invalid UTF-8", Envelope("success", "", "\"a\xff\""), 200, L"a\ufffd"},
        {"error code, data string", Envelope("fail", "no", "\"objects/k\""), 200, L"objects/k"},
        {"data missing", R"({"code":"success"})", 200, L""},
        {"data null", Envelope("success", "", "null"), 200, L""},
        {"data number", Envelope("success", "", "42"), 200, L"42"},
        {"data true", Envelope("success", "", "true"), 200, L"true"},
        {"data object", Envelope("success", "", "{\"a\":1}"), 200, L""},
        {"data array", Envelope("success", "", "[1]"), 200, L""},
        {"top-level array", "[1,2]", 200, L""},
        {"top-level string", "\"objects/k\"", 200, L""},
        {"not JSON", "<html>hi</html>", 200, L""},
        {"truncated JSON", R"({"code":"success","data":"objects/k")", 200, L""},
        {"deep nesting", std::string(100000, '['), 200, L""},
        {"empty body", "", 200, L""},
        // Json::Reader reads neither of these.
        {"byte-order mark first", "\xEF\xBB\xBF" + Envelope("success", "", "\"objects/k\""), 200, L""},
        {"trailing comma", R"({"code":"success","data":"objects/k",})", 200, L""},
        {"byte-order mark later", Envelope("success", "", "\"objects/k\"") + "\xEF\xBB\xBF", 200, L"objects/k"},
        {"HTTP 500", Envelope("success", "", "\"objects/k\""), 500, L""},
        {"HTTP 404", Envelope("success", "", "\"objects/k\""), 404, L""},
    };
    PyloStoreClient client;
    for (const Case& c : cases) {
        // One client serves the whole table, so a key kept from an earlier case would show up
        // where an empty one is expected.
        server.AnswerJson(c.body, c.status);
        EXPECT_EQ(client.GetObjectKeyByHttp(L"m"), c.key) << c.what;
    }
}

TEST_F(SyncRequests, PolicyAnswers)
{
    // The null flag separates having no policy from having one with empty fields: data of {} gives
    // an object whose host, key and fields are empty, while missing data, null, a string or an
    // array gives a null pointer.
    struct Case {
        const char* what;
        std::string body;
        int status;
        bool null;
        std::wstring host, key;
        Fields fields;
    };
    const Fields sorted{{L"A", L"1"}, {L"a", L"2"}, {L"b", L"3"}};
    // Within formParameters a number or boolean becomes text, and null, an object or an array
    // keeps its name with an empty value. If formParameters is itself not an object, there are no
    // fields but the host survives. A stray comma is different: it makes the whole text
    // unreadable, so the result is null and the host is lost as well.
    const Case cases[] = {
        {"full policy, fields sorted by name", Envelope("success", "", kPolicyData), 200, false, L"http://store/b",
         L"objects/k", sorted},
        {"error code still gives the policy", Envelope("fail", "denied", kPolicyData), 200, false, L"http://store/b",
         L"objects/k", sorted},
        {"empty data object", Envelope("success", "", "{}"), 200, false, L"", L"", {}},
        {"only host", Envelope("success", "", R"({"host":"h"})"), 200, false, L"h", L"", {}},
        {"formParameters null",
         Envelope("success", "", R"({"host":"h","formParameters":null})"),
         200,
         false,
         L"h",
         L"",
         {}},
        {"formParameters array",
         Envelope("success", "", R"({"host":"h","formParameters":["a"]})"),
         200,
         false,
         L"h",
         L"",
         {}},
        {"formParameters string", Envelope("success", "", R"({"formParameters":"a=b"})"), 200, false, L"", L"", {}},
        {"form values of every kind",
         Envelope("success", "", R"({"formParameters":{"n":5,"t":true,"z":null,"o":{"x":1},"r":[1]}})"),
         200,
         false,
         L"",
         L"",
         {{L"n", L"5"}, {L"o", L""}, {L"r", L""}, {L"t", L"true"}, {L"z", L""}}},
        {"host and key not strings",
         Envelope("success", "", R"({"host":{"a":1},"objectKey":[1]})"),
         200,
         false,
         L"",
         L"",
         {}},
        {"non-ASCII names",
         Envelope("success", "", R"({"formParameters":{"\u00e9":"\u4e2d","e":"x"}})"),
         200,
         false,
         L"",
         L"",
         {{L"e", L"x"}, {L"\u00e9", L"\u4e2d"}}},
        {"data missing", R"({"code":"success"})", 200, true, L"", L"", {}},
        {"data null", Envelope("success", "", "null"), 200, true, L"", L"", {}},
        {"data string", Envelope("success", "", "\"p\""), 200, true, L"", L"", {}},
        {"data array", Envelope("success", "", "[{}]"), 200, true, L"", L"", {}},
        {"top-level array", "[" + kPolicyData + "]", 200, true, L"", L"", {}},
        {"not JSON", "<html/>", 200, true, L"", L"", {}},
        {"truncated JSON", Envelope("success", "", kPolicyData).substr(0, 120), 200, true, L"", L"", {}},
        {"deep nesting", "{\"data\":" + std::string(100000, '['), 200, true, L"", L"", {}},
        {"byte-order mark first", "\xEF\xBB\xBF" + Envelope("success", "", kPolicyData), 200, true, L"", L"", {}},
        {"trailing comma in the fields",
         Envelope("success", "", R"({"host":"h","formParameters":{"a":"1",}})"),
         200,
         true,
         L"",
         L"",
         {}},
        {"HTTP 500", Envelope("success", "", kPolicyData), 500, true, L"", L"", {}},
    };
    PyloStoreClient client;
    for (const Case& c : cases) {
        server.AnswerJson(c.body, c.status);
        const std::shared_ptr<PyloUploadPolicy> policy = client.GetUploadPolicyByHttp(L"m", L"n");
        // ASSERT stops the table at the first mismatch, so past this line the pointer is null just
        // where the case expects it.
        ASSERT_EQ(policy == nullptr, c.null) << c.what;
        if (!policy)
            continue;
        EXPECT_EQ(policy->Host(), c.host) << c.what;
        EXPECT_EQ(policy->ObjectKey(), c.key) << c.what;
        EXPECT_EQ(policy->GetFormParameters(), c.fields) << c.what;
    }
}

TEST_F(SyncRequests, ExchangeFailureLogsOnlyTheRequestRecords)
{
    EnvService::SetPyloApiEndPoint(QStringLiteral("http://127.0.0.1:%1/api").arg(ClosedPort()).toStdWString());
    PyloStoreClient client;
    LogCapture capture;
    EXPECT_EQ(client.GetObjectKeyByHttp(L"m"), L"");
    EXPECT_EQ(client.GetUploadPolicyByHttp(L"m", L"n"), nullptr);
    // One record comes from the object key call and two from the policy call, its address and its
    // body. They are written even though both exchanges fail, and the failure adds no Error
    // record.
    EXPECT_EQ(capture.Records(LogLevel::Info).size(), 3u);
    EXPECT_TRUE(capture.Records(LogLevel::Error).empty());
}

TEST_F(SyncRequests, BaseAddressesThatAreNotUrlsGiveEmptyResults)
{
    // An empty base, one without a scheme, an IPv6 host with no closing bracket and a host with a
    // blank. An exception from parsing them must not reach the caller, who gets the same empty key
    // and null policy as after a failed exchange.
    for (const wchar_t* base : {L"", L"no scheme", L"http://[::1", L"http://h a/api"}) {
        EnvService::SetPyloApiEndPoint(base);
        PyloStoreClient client;
        EXPECT_EQ(client.GetObjectKeyByHttp(L"m"), L"") << base;
        EXPECT_EQ(client.GetUploadPolicyByHttp(L"m", L"n"), nullptr) << base;
    }
}
