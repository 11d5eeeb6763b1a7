// The sibling stand-ins: what the library and its programs rely on.

#include "SiblingInterfaces/ComponentCommonUtils.h"
#include "SiblingInterfaces/DebugMessageMgr.h"
#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/IOrqLogger.h"
#include "SiblingInterfaces/StringUtil.h"
#include "SiblingInterfaces/UserService.h"
#include "support/LogCapture.h"
#include "support/LoopbackServer.h"
#include "support/SettingsGuard.h"

#include <gtest/gtest.h>

#include <QTcpServer>

#include <chrono>
#include <thread>

using namespace zentorq;
using namespace zentorq::test;

namespace {

// Checks settings, sign-in, logging and text conversion by direct calls, and blocking HTTP
// exchanges against servers on loopback. The exchange tests go through Exchange, which builds a
// client from a base address, sends one request and reports success as a bool with the answer in
// an output string; several then look at what the server recorded. Tests that change global
// settings hold a SettingsGuard, so a timeout or size limit set in one does not reach the next.
web::http::client::http_client ClientFor(const QString& base)
{
    // cpprestsdk's string type: UTF-8 off Windows, UTF-16 on it.
    return web::http::client::http_client(web::uri(ComponentCommonUtils::ToStringT(base.toStdWString())));
}

// The defaults make a GET without a body. The user id is fixed at u1, the value the credentials
// test looks for in X-User-Id.
bool Exchange(const QString& base, const std::wstring& path, std::string& response, const std::wstring& method = L"GET",
              const std::string& body = std::string(), const std::wstring& token = L"t0k")
{
    return ComponentCommonUtils::GetComponentDetailFromHttp(ClientFor(base), path, L"", L"u1", token, response, method,
                                                            body);
}

} // namespace

TEST(EnvService, SettingWinsOverEnvironmentAndDefault)
{
    const SettingsGuard settings;
    EnvService::SetPyloApiEndPoint(L"http://example.invalid/api/");
    EXPECT_EQ(EnvService::GetPyloApiEndPoint(), L"http://example.invalid/api/");
}

TEST(UserService, NullUntilSignedInAndAfterSignOut)
{
    const SettingsGuard settings;
    // The guard has already noted who was signed in; signing out first gives a known start
    // whatever ran earlier.
    UserService::SignOut();
    EXPECT_EQ(UserService::Get(), nullptr);
    UserService::SignIn(L"u7", L"tk");
    // ASSERT, because the next two lines dereference the pointer.
    ASSERT_NE(UserService::Get(), nullptr);
    EXPECT_EQ(UserService::Get()->GetUserId(), L"u7");
    EXPECT_EQ(UserService::Get()->GetToken(), L"tk");
    UserService::SignOut();
    EXPECT_EQ(UserService::Get(), nullptr);
}

TEST(Logger, CompositeJoinsPartsInOrderAndLevelFilters)
{
    LogCapture capture;
    // The inner composite is flattened: its two parts follow the outer ones in a single list of
    // four. The text is their plain join, so the one blank in the result comes from "a " itself.
    IOrqLogger::Get()->LogInfo(OrqLogObject{OrqLogObject(L"a "), OrqLogObject(QStringLiteral("b")),
                                            OrqLogObject{OrqLogObject(L"c"), OrqLogObject(L"d")}});
    {
        // The inner scope confines the Error level to these two messages. The capture lives
        // outside it and so holds the record made before the filter as well as the one that passed
        // it.
        const SettingsGuard settings;
        IOrqLogger::SetLevel(LogLevel::Error);
        IOrqLogger::Get()->LogInfo(OrqLogObject(QStringLiteral("hidden")));
        IOrqLogger::Get()->LogError(OrqLogObject(QStringLiteral("shown")));
    }

    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].parts, (QStringList{"a ", "b", "c", "d"}));
    EXPECT_EQ(records[0].Text(), "a bcd");
    EXPECT_EQ(records[1].level, LogLevel::Error);
    EXPECT_EQ(records[1].Text(), "shown");
}

TEST(Logger, ParsesLevelNames)
{
    // Every name the logger writes is one it reads back, in any case.
    const struct {
        const char* text;
        LogLevel level;
    } names[] = {
        {"debug", LogLevel::Debug}, {"info", LogLevel::Info}, {"warn", LogLevel::Warn}, {"WARN", LogLevel::Warn},
        {"error", LogLevel::Error}, {"off", LogLevel::Off},   {"OFF", LogLevel::Off},
    };
    for (const auto& c : names) {
        // Starts from a level other than the expected one, so a parse that returns true without
        // storing a level fails the check below.
        LogLevel level = c.level == LogLevel::Debug ? LogLevel::Off : LogLevel::Debug;
        EXPECT_TRUE(IOrqLogger::ParseLevel(c.text, level)) << c.text;
        EXPECT_EQ(level, c.level) << c.text;
        EXPECT_EQ(QString::fromLatin1(IOrqLogger::LevelName(c.level)), QString::fromLatin1(c.text).toLower());
    }
    // Anything else leaves the level as it was.
    for (const char* text : {"verbose", "warning", "", " info"}) {
        LogLevel level = LogLevel::Debug;
        EXPECT_FALSE(IOrqLogger::ParseLevel(text, level)) << text;
        EXPECT_EQ(level, LogLevel::Debug) << text;
    }
}

TEST(DebugMessageMgr, WritesEveryArgumentThroughTheLogger)
{
    LogCapture capture;
    hesk::DebugMessageMgr::GetDebugMessageMgr()->ShowDebugWarn("a/File.cpp", 12, "ns::F", L"p 为空", L"owner",
                                                               L"2020-09-22");
    const auto warnings = capture.Records(LogLevel::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    // The arguments come out in call order as one line. One of the two "owner" words is fixed
    // text, the other is the argument.
    EXPECT_EQ(warnings[0].Text(), QString::fromUtf8("a/File.cpp:12 ns::F: p 为空 [owner owner, 2020-09-22]"));
}

TEST(StringUtil, ConvertsUtf8AndReplacesInvalidBytes)
{
    EXPECT_EQ(hesk::StringUtil::ToWString("z\xc3\xa9\xe4\xb8\xad"), L"z\u00e9\u4e2d");
    // The literal is in two pieces because a hex escape takes in all the hex digits after it, and
    // b is one of them. The length 3 counts a, the byte 0xff and b.
    EXPECT_EQ(hesk::StringUtil::ToWString(std::string("a\xff"
                                                      "b",
                                                      3)),
              L"a\ufffdb");
    // A three-byte character cut after its second byte. The result has to begin with the
    // replacement character; how many of them follow is left open.
    EXPECT_EQ(hesk::StringUtil::ToWString(std::string("\xe4\xb8", 2)).find(L'\ufffd'), 0u);
    // Both sides give the length, since a bare literal would end at the embedded zero and the test
    // would compare just "a".
    EXPECT_EQ(hesk::StringUtil::ToWString(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
}

TEST(Exchange, JoinsBaseAndPathWithOneSlashAndSendsCredentials)
{
    LoopbackServer server;
    server.AnswerJson("{\"ok\":1}");
    struct Case {
        QString base;
        std::wstring path;
        std::string target;
    };
    // The four pairs put a slash on both sides of the joint, on one side or on neither. "/api/"
    // with "/stores" must not double it, and "/api" with "stores" must not run together.
    const Case cases[] = {
        {server.Url("/api"), L"/stores/object_key?md5=ab", "/api/stores/object_key?md5=ab"},
        {server.Url("/api/"), L"/stores/object_key?md5=ab", "/api/stores/object_key?md5=ab"},
        {server.Url("/api"), L"stores/post_policy", "/api/stores/post_policy"},
        {server.Url("/api/"), L"stores/post_policy", "/api/stores/post_policy"},
    };
    for (const Case& c : cases) {
        std::string response;
        EXPECT_TRUE(Exchange(c.base, c.path, response));
        EXPECT_EQ(response, "{\"ok\":1}");
    }
    const auto requests = server.Requests();
    // Checked before the loop uses a request's index to pick its case. The exchanges block and run
    // one after another, so the requests are recorded in the order of the table.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].target, cases[i].target);
        EXPECT_EQ(requests[i].Header("Authorization"), "t0k");
        EXPECT_EQ(requests[i].Header("X-User-Id"), "u1");
        EXPECT_FALSE(requests[i].HasHeader("Content-Type"));
    }
}

TEST(Exchange, PostsBodyAsJson)
{
    LoopbackServer server;
    // A 201 shows that success is not tied to status 200.
    server.AnswerJson("{}", 201);
    std::string response;
    EXPECT_TRUE(Exchange(server.Url("/api"), L"stores/post_policy", response, L"POST", "{\"a\":1}"));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "{\"a\":1}");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
}

TEST(Exchange, FailsWithoutThrowingOnEveryKindOfFailure)
{
    LoopbackServer server;
    server.AnswerJson("{\"code\":\"fail\"}", 500);
    // Preset text, so a failed exchange that cleared or overwrote the output shows up in the last
    // check.
    std::string response = "untouched";
    EXPECT_FALSE(Exchange(server.Url("/api"), L"stores/post_policy", response));
    EXPECT_FALSE(Exchange(QStringLiteral("http://127.0.0.1:%1").arg(ClosedPort()), L"x", response));
    EXPECT_FALSE(Exchange(server.Url("/api"), L"/bad path with blanks", response));
    EXPECT_EQ(response, "untouched");
}

TEST(Exchange, GivesUpAfterTheTimeOutOnASilentServer)
{
    // The TCP stack completes connections to a listening socket without an event loop running
    // here, so the client can connect and send, and then waits for an answer.
    QTcpServer silent; // accepts, never answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    // Headers at once, then a byte of body every 50 ms for 12 s: no stage of
    // cpprestsdk times out, only the deadline of the whole exchange ends it early.
    LoopbackServer trickling([](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
            // One byte is written per call, so the offset counts the calls: 240 of them at 50 ms
            // make the 12 s.
            if (offset >= 240) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Handing on the result of the write lets a client that has hung up end the provider
            // before all 240 bytes are through.
            return sink.write(" ", 1);
        });
    });
    const struct {
        const char* label;
        QString base;
    } cases[] = {
        {"silent", QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort())},
        {"trickling", trickling.Url()},
    };
    const auto timeout = std::chrono::milliseconds(300);
    // Has to exist before SetTimeout, or it would record the 300 ms as the value to go back to.
    const SettingsGuard settings;
    ComponentCommonUtils::SetTimeout(timeout);
    for (const auto& c : cases) {
        std::string response;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(Exchange(c.base, L"x", response)) << c.label;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // A refused connection would return false as well, but at once. Waiting out the full 300
        // ms shows that the deadline ended the exchange.
        EXPECT_GE(elapsed, timeout) << c.label;
        // The time-out, the second of grace and room for a loaded machine: far
        // below the 30 s a stage would take, and no hang on a request that
        // never completes once cancelled (WinHTTP under Wine).
        EXPECT_LT(elapsed, timeout + std::chrono::seconds(4)) << c.label;
        // The blanks that arrived from the trickling server before the deadline are not handed out
        // as a partial answer.
        EXPECT_TRUE(response.empty()) << c.label;
    }
}

TEST(Exchange, RefusesAnAnswerPastTheSizeLimit)
{
    // Outlives the server: a handler may still be writing a refused answer.
    const std::string big = "{\"data\":\"" + std::string(3 << 20, 'x') + "\"}";
    LoopbackServer server;
    server.SetResponder([&big](const httplib::Request& req, httplib::Response& res) {
        // The whole answer announces its length in a header, while the chunked one does not, so
        // there the limit can only be applied to the bytes as they arrive.
        if (req.path == "/chunked")
            res.set_chunked_content_provider("application/json", [&big](size_t offset, httplib::DataSink& sink) {
                // The body is 3 MiB plus 11 characters of JSON around it, so it goes out as 48
                // pieces of 64 KiB and a last one of 11 bytes. The offset then equals the size and
                // the provider finishes.
                if (offset < big.size())
                    sink.write(big.data() + offset, std::min<size_t>(64 * 1024, big.size() - offset));
                else
                    sink.done();
                return true;
            });
        else
            res.set_content(big, "application/json");
    });
    const SettingsGuard settings;
    for (const wchar_t* path : {L"whole", L"chunked"}) {
        std::string response;
        // The answer lies between the two limits, 1 MiB here and 16 MiB below. The second exchange
        // shows that it was the limit that refused the answer, and that a changed limit applies to
        // the next exchange.
        ComponentCommonUtils::SetMaxResponseSize(1 << 20);
        EXPECT_FALSE(Exchange(server.Url(), path, response)) << path;
        EXPECT_TRUE(response.empty());
        ComponentCommonUtils::SetMaxResponseSize(16 << 20);
        EXPECT_TRUE(Exchange(server.Url(), path, response)) << path;
        EXPECT_EQ(response, big);
    }
}
