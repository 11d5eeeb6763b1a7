// Both forms of both requests against a server that misbehaves on purpose. Each
// case must end, within its time-out, in the form's failure: a finished custom
// reply with an error text and no result; the empty key or null policy.

#include "support/MisbehavingServer.h"

#include "SiblingInterfaces/ComponentCommonUtils.h"
#include "SiblingInterfaces/CustomReplyBase.h"
#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/UserService.h"
#include "ZentOrqStoreService/PyloStoreClient.h"
#include "support/LogCapture.h"
#include "support/LoopbackServer.h"
#include "support/Network.h"
#include "support/SettingsGuard.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <optional>

using namespace zentorq;
using namespace zentorq::test;
using namespace std::chrono;

namespace {

// Short time-outs; a case may take this long, and a margin, to fail.
constexpr int kTimeoutMs = 1500;
constexpr int kMarginMs = 10000; // a bound on real work beyond the time-out, scaled

const std::string kSuccessKey = R"({"code":"success","message":"","data":"objects/k"})";
const std::string kFailure = R"({"code":"NOT_FOUND","message":"none","data":null})";
const std::string kPolicy =
    R"({"code":"success","message":"","data":{"host":"http://h","objectKey":"k","formParameters":{"a":"1","b":"2"}}})";
const std::string kHtml = "<html><body><h1>Error</h1></body></html>";

std::string Answer(const std::string& status, const std::string& body, const std::string& type = "application/json",
                   const std::string& extra = std::string())
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

std::string Head(const std::string& headers) { return "HTTP/1.1 200 OK\r\n" + headers + "\r\n"; }

std::string MegabyteOfHeaders()
{
    std::string headers;
    for (int i = 0; headers.size() < (1 << 20); ++i)
        headers += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
    return headers;
}

// A failure envelope whose message makes the body 50 MB.
std::string FiftyMegabyteAnswer()
{
    const std::string body = R"({"code":"TOO_BIG","data":null,"message":")" + std::string(50 << 20, 'x') + "\"}";
    return Head("Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

struct Case {
    const char* name;
    // The script, given the port of a well-behaved server that answers success.
    std::function<Script(int goodPort)> script;
    // What the server reads before the script plays.
    Step read = ReadRequest();
    bool refused = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"ConnectionRefused", [](int) { return Script{}; }, ReadRequest(), true},
    {"NeverAnswers", [](int) { return Script{Hang()}; }},
    {"CloseBeforeStatusLine", [](int) { return Script{Close()}; }},
    {"ResetAfterHeaders",
     [](int) {
         return Script{Send(Head("Content-Length: 100\r\n")), Reset()};
     }},
    {"BodyShorterThanContentLength",
     [](int) {
         return Script{Send(Head("Content-Length: 200\r\n") + kSuccessKey), Close()};
     }},
    {"BrokenChunkedEncoding",
     [](int) {
         return Script{Send(Head("Transfer-Encoding: chunked\r\n") + "10\r\n" + kSuccessKey.substr(0, 16) +
                            "\r\nzz\r\n" + kSuccessKey.substr(16) + "\r\n0\r\n\r\n"),
                       Close()};
     }},
    {"GarbageStatusLine",
     [](int) {
         return Script{Send("SMTP \x01\x02 ready\r\n\r\n" + kSuccessKey), Close()};
     }},
    {"TwoContentLengths",
     [](int) {
         return Script{
             Send(Head("Content-Length: 2\r\nContent-Length: " + std::to_string(kSuccessKey.size()) + "\r\n") +
                  kSuccessKey),
             Close()};
     }},
    {"MegabyteOfHeaders",
     [](int) {
         return Script{Send(Answer("200 OK", kFailure, "application/json", MegabyteOfHeaders())), Close()};
     }},
    {"FiftyMegabyteBody",
     [](int) {
         return Script{Send(FiftyMegabyteAnswer()), Close()};
     }},
    {"EndlessTrickleOfHeaders",
     [](int) {
         return Script{Send("HTTP/1.1 200 OK\r\nX-Slow: "), Trickle("a", 5)};
     }},
    {"EndlessTrickleOfBody",
     [](int) {
         return Script{Send(Head("Content-Length: 100000000\r\n") + "{\"code\":\"success\",\"data\":\""),
                       Trickle("a", 5)};
     }},
    // A body without end, as fast as loopback carries it: the limit on a body's
    // size ends it before the time-out (the peak memory goes to the report).
    {"EndlessFastBody",
     [](int) {
         return Script{Send(Head("Transfer-Encoding: chunked\r\n")),
                       Flood("100000\r\n" + std::string(1 << 20, 'a') + "\r\n")};
     }},
    {"Redirect301",
     [](int) {
         return Script{Send(Answer("301 Moved Permanently", kHtml, "text/html", "Location: /api/moved\r\n")), Close()};
     }},
    // A client that followed the redirect, or took its body, would succeed.
    {"Redirect302ToAnotherPort",
     [](int good) {
         return Script{Send(Answer("302 Found", kSuccessKey, "application/json",
                                   "Location: http://127.0.0.1:" + std::to_string(good) + "/api/moved\r\n")),
                       Close()};
     }},
    {"Status401Html",
     [](int) {
         return Script{Send(Answer("401 Unauthorized", kHtml, "text/html")), Close()};
     }},
    {"Status401SuccessEnvelope",
     [](int) {
         return Script{Send(Answer("401 Unauthorized", kSuccessKey)), Close()};
     }},
    {"Status404Html",
     [](int) {
         return Script{Send(Answer("404 Not Found", kHtml, "text/html")), Close()};
     }},
    {"Status404Envelope",
     [](int) {
         return Script{Send(Answer("404 Not Found", kFailure)), Close()};
     }},
    {"Status500Html",
     [](int) {
         return Script{Send(Answer("500 Internal Server Error", kHtml, "text/html")), Close()};
     }},
    {"Status500SuccessEnvelope",
     [](int) {
         return Script{Send(Answer("500 Internal Server Error", kSuccessKey)), Close()};
     }},
    {"TruncatedJson",
     [](int) {
         return Script{Send(Answer("200 OK", kSuccessKey.substr(0, 30))), Close()};
     }},
    {"CloseWhileTheRequestBodyIsSent", [](int) { return Script{Reset()}; }, ReadHead()},
    {"CloseMidwayThroughThePolicy",
     [](int) {
         return Script{Send(Head("Transfer-Encoding: chunked\r\n") + "20\r\n" + kPolicy.substr(0, 32) + "\r\n"),
                       Close()};
     }},
};

// The target of redirects, which answers both requests with success; no form
// may call it (its caller would hand the user's token to another server).
void AnswersSuccess(const httplib::Request& req, httplib::Response& res)
{
    res.set_content(req.method == "GET" ? kSuccessKey : kPolicy, "application/json");
}

long PeakRssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("VmHWM:\\s+(\\d+)")).match(status.readAll());
    return m.hasMatch() ? m.captured(1).toLong() : -1;
}

class Misbehaving : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        SignInTestUser();
        CustomReplyBase::SetDefaultTimeout(kTimeoutMs);
        ComponentCommonUtils::SetTimeout(milliseconds(kTimeoutMs));
        const Case& c = GetParam();
        if (!c.refused) {
            Script script = c.script(good.Port());
            script.insert(script.begin(), c.read);
            server.emplace(std::move(script));
        }
        EnvService::SetPyloApiEndPoint(
            (c.refused ? QStringLiteral("http://127.0.0.1:%1").arg(ClosedPort()) : server->Url()).toStdWString() +
            L"/api");
        m_peakBefore = PeakRssKb();
    }

    void TearDown() override { EXPECT_TRUE(good.Requests().empty()) << "a redirect was followed"; }

    // The figures for the report: outcome and time to fail, never asserted.
    void Record(const char* form, const char* request, steady_clock::time_point start, const std::wstring& error)
    {
        const auto ms = duration_cast<milliseconds>(steady_clock::now() - start).count();
        const std::string text = QString::fromStdWString(error).left(160).toStdString();
        std::cout << "outcome | " << form << " | " << GetParam().name << " | " << request << " | " << ms << " ms | "
                  << text << " | peak RSS " << m_peakBefore << " -> " << PeakRssKb() << " kB\n";
        RecordProperty(std::string(request) + "_ms", std::to_string(ms));
    }

    // Runs a blocking call on a thread of its own, so that a call that never
    // ends fails the case instead of holding the test; nullopt if it did not
    // end in time (the server then stops, which lets the call go).
    template <typename Call>
    auto Bounded(Call call) -> std::optional<decltype(call())>
    {
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(milliseconds(kTimeoutMs + Scaled(kMarginMs))) == std::future_status::ready)
            return done.get();
        server.reset();
        done.wait();
        return std::nullopt;
    }

    LoopbackServer good{&AnswersSuccess};
    std::optional<MisbehavingServer> server;

private:
    SettingsGuard m_settings;
    long m_peakBefore = 0;
};

} // namespace

TEST_P(Misbehaving, AsynchronousFormsFinishWithAnErrorAndNoResult)
{
    PyloStoreClient client;
    {
        const auto start = steady_clock::now();
        std::unique_ptr<CustomReply<std::wstring>> reply(client.GetObjectKey(L"d41d8cd98f00b204e9800998ecf8427e"));
        ASSERT_TRUE(WaitFinished(reply.get(), kTimeoutMs + Scaled(kMarginMs)));
        Record("async", "GetObjectKey", start, reply->ErrorMessage());
        EXPECT_FALSE(reply->ErrorMessage().empty());
        EXPECT_TRUE(reply->Result().empty());
    }
    {
        const auto start = steady_clock::now();
        std::unique_ptr<CustomReply<std::shared_ptr<PyloUploadPolicy>>> reply(
            client.GetUploadPolicy(L"d41d8cd98f00b204e9800998ecf8427e", L"part.ifc"));
        ASSERT_TRUE(WaitFinished(reply.get(), kTimeoutMs + Scaled(kMarginMs)));
        Record("async", "GetUploadPolicy", start, reply->ErrorMessage());
        EXPECT_FALSE(reply->ErrorMessage().empty());
        EXPECT_EQ(reply->Result(), nullptr);
    }
}

TEST_P(Misbehaving, BlockingFormsReturnNothing)
{
    PyloStoreClient client;
    auto start = steady_clock::now();
    const auto key = Bounded([&] { return client.GetObjectKeyByHttp(L"d41d8cd98f00b204e9800998ecf8427e"); });
    Record("blocking", "GetObjectKeyByHttp", start, key ? *key : L"(did not end)");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, L"");

    start = steady_clock::now();
    const auto policy =
        Bounded([&] { return client.GetUploadPolicyByHttp(L"d41d8cd98f00b204e9800998ecf8427e", L"part.ifc"); });
    Record("blocking", "GetUploadPolicyByHttp", start, !policy ? L"(did not end)" : *policy ? L"(a policy)" : L"");
    ASSERT_TRUE(policy.has_value());
    EXPECT_EQ(*policy, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, Misbehaving, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
