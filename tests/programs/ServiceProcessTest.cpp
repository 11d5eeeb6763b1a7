// The service process helper on its own: a test may leave the service's log
// unread for as long as it likes, and the service goes on serving.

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

} // namespace
} // namespace zentorq::test
