// The service process helper on its own: a test may leave the service's log
// unread for as long as it likes, and the service goes on serving.

#include "support/ByLabel.h"
#include "support/RawConnection.h"
#include "support/ServiceProcess.h"
#include "support/TestTime.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QUrl>

namespace zentorq::test {
namespace {

TEST(ServiceProcessTest, ServesThousandsOfRequestsWhileItsLogIsLeftUnread)
{
    ServiceProcess service;
    ASSERT_TRUE(service.Start());
    httplib::Client client("127.0.0.1", QUrl(service.Endpoint()).port());
    client.set_keep_alive(true);
    client.set_read_timeout(Scaled(std::chrono::seconds(5)));
    const httplib::Headers headers{{"Authorization", service.Token().toStdString()}};
    // Some 60 bytes of log a request: many times what a pipe holds (64 KiB).
    constexpr int kRequests = 3000;
    int answered = 0;
    while (answered < kRequests && client.Get("/api/stores/object_key?md5=0123456789abcdef0123456789abcdef", headers))
        ++answered;
    EXPECT_EQ(answered, kRequests);
    const QString logged = QStringLiteral("GET /api/stores/object_key ");
    EXPECT_TRUE(service.AwaitRequests(logged, kRequests));
    // Stopped, the service has written its whole log: a line a request.
    service.Stop();
    EXPECT_EQ(service.CountRequests(logged), kRequests);
}

struct LoggedPathCase {
    const char* label;
    std::string path;   // the request target's bytes, sent as they are
    const char* logged; // the log line's start
};

void PrintTo(const LoggedPathCase& c, std::ostream* os) { *os << c.label; }

class LoggedPathTest : public ::testing::TestWithParam<LoggedPathCase> {};

// What a client puts in a path reaches the log escaped: never a control byte for the
// terminal, one line a request. The logged path is the target as sent (percent forms
// stay as they are); what the parser refuses is logged without its path.
TEST_P(LoggedPathTest, IsEscapedOnALineOfItsOwn)
{
    const LoggedPathCase& c = GetParam();
    ServiceProcess service;
    ASSERT_TRUE(service.Start());
    const int port = QUrl(service.Endpoint()).port();
    for (int i = 0; i < 2; ++i) {
        RawConnection connection(port);
        ASSERT_TRUE(connection.Send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        EXPECT_NE(connection.Status(Scaled(std::chrono::seconds(5))), 0);
    }
    const QString logged = QString::fromUtf8(c.logged);
    ASSERT_TRUE(service.AwaitRequests(logged, 2));
    const ProgramRun ended = service.Stop();
    for (const char forbidden : {'\x1b', '\x7f', '\x9b', '\r'})
        EXPECT_FALSE(ended.err.contains(forbidden)) << int(forbidden) << ": " << ended.err.toStdString();
    EXPECT_FALSE(ended.err.contains("\xc2\x9b")) << ended.err.toStdString();
    QStringList requests;
    for (const QString& line : service.RequestLog())
        if (line.endsWith(QLatin1String(" ms")))
            requests << line;
    ASSERT_EQ(requests.size(), 2) << ended.err.toStdString();
    for (const QString& line : requests)
        EXPECT_TRUE(line.startsWith(logged)) << line.toStdString() << " / expected " << c.logged;
}

INSTANTIATE_TEST_SUITE_P(Paths, LoggedPathTest,
                         ::testing::Values(LoggedPathCase{"C1Byte",
                                                          "/a\x9b"
                                                          "31mb",
                                                          "GET /a\\x9b31mb 404 "},
                                           LoggedPathCase{"C1Character",
                                                          "/a\xc2\x9b"
                                                          "31mb",
                                                          "GET /a\\u009b31mb 404 "},
                                           LoggedPathCase{"InvalidByte",
                                                          "/a\xff"
                                                          "b",
                                                          "GET /a\\xffb 404 "},
                                           LoggedPathCase{"CutCharacter", "/a\xe2\x82", "GET /a\\xe2\\x82 404 "},
                                           LoggedPathCase{"Backslash", "/a\\x1b", "GET /a\\\\x1b 404 "},
                                           LoggedPathCase{"WellFormed", "/gro\xc3\x9f", "GET /gro\xc3\x9f 404 "},
                                           LoggedPathCase{"PercentForms", "/a%0a%1b%7f%c2%9b",
                                                          "GET /a%0a%1b%7f%c2%9b 404 "},
                                           LoggedPathCase{"Newline", "/a\nGET /forged 200 0.1 ms", "- - 400 "},
                                           LoggedPathCase{"Escape", "/a\x1b[31mb", "- - 400 "},
                                           LoggedPathCase{"Delete",
                                                          "/a\x7f"
                                                          "b",
                                                          "- - 400 "}),
                         ByLabel());

} // namespace
} // namespace zentorq::test
