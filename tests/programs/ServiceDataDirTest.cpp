// One instance per data directory: a second one started on it is refused
// before it touches tmp/, so the first's uploads under way still finish; a
// killed instance leaves its lock file behind, and that file locks nothing.

#include "support/RawConnection.h"
#include "support/ServiceProcess.h"
#include "support/Spawn.h"
#include "support/TestTime.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <chrono>
#include <string>
#include <thread>

namespace zentorq::test {
namespace {

using namespace std::chrono_literals;

QString S(const char* text) { return QString::fromUtf8(text); }

int PortOf(const ServiceProcess& service) { return QUrl(service.Endpoint()).port(); }

// Another instance on service's data directory, with its token; stopped at the limit if it serves.
ProgramRun StartAnotherOn(const ServiceProcess& service)
{
    return SpawnProgram(PYLO_STORE_SERVICE_BINARY,
                        {"--listen", "127.0.0.1", "--port", "0", "--token-file", QFile::encodeName(service.TokenFile()),
                         "--data-dir", QFile::encodeName(service.DataDir())},
                        CleanEnvironment(), 15);
}

QByteArray Refusal(const ServiceProcess& holder)
{
    return "pylo-store-service: the data dir " + QFile::encodeName(QDir(holder.DataDir()).absolutePath()) +
           " is in use by another instance (pid " + QByteArray::number(holder.Pid()) + ")\n";
}

void ExpectRefused(const ServiceProcess& holder)
{
    const ProgramRun run = StartAnotherOn(holder);
    ASSERT_TRUE(run.exited) << "the second instance did not end: it served on the first's data directory";
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, Refusal(holder));
    EXPECT_EQ(run.out, QByteArray());
}

void ExpectHealthy(const ServiceProcess& service)
{
    httplib::Client client("127.0.0.1", PortOf(service));
    const auto result = client.Get("/healthz");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
}

QByteArray Content(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((unsigned(i) * 2654435761u) >> 24);
    return bytes;
}

// A storage POST of content under a policy of service's, as head and body.
struct SignedPost {
    std::string head;
    std::string body;
};

SignedPost PostOf(const ServiceProcess& service, const QByteArray& content)
{
    const std::string md5 = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex().toStdString();
    httplib::Client client("127.0.0.1", PortOf(service));
    const auto result = client.Post("/api/stores/post_policy", {{"Authorization", service.Token().toStdString()}},
                                    R"({"md5":")" + md5 + R"(","name":"large.bin"})", "application/json");
    SignedPost post;
    if (!result || result->status != 200) {
        ADD_FAILURE() << "post_policy failed";
        return post;
    }
    const QJsonObject data = QJsonDocument::fromJson(QByteArray::fromStdString(result->body))
                                 .object()
                                 .value(QLatin1String("data"))
                                 .toObject();
    const std::string boundary = "datadirboundary";
    const QJsonObject form = data.value(QLatin1String("formParameters")).toObject();
    for (auto it = form.begin(); it != form.end(); ++it)
        post.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + it.key().toStdString() +
                     "\"\r\n\r\n" + it.value().toString().toStdString() + "\r\n";
    post.body += "--" + boundary +
                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"large.bin\"\r\nContent-Type: "
                 "application/octet-stream\r\n\r\n" +
                 content.toStdString() + "\r\n--" + boundary + "--\r\n";
    const std::string path = QUrl(data.value(QLatin1String("host")).toString()).path().toStdString();
    post.head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(PortOf(service)) +
                "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                "\r\nContent-Length: " + std::to_string(post.body.size()) + "\r\nConnection: close\r\n\r\n";
    return post;
}

// Waits until the service has begun writing an upload into tmp/; false when it does not within the bound.
bool AwaitTemporaryFile(const ServiceProcess& service)
{
    const QDir tmp(QDir(service.DataDir()).filePath(S("tmp")));
    const auto until = std::chrono::steady_clock::now() + Scaled(10s);
    while (tmp.entryList(QDir::Files).isEmpty()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(ServiceDataDirTest, ASecondInstanceIsRefusedAndTheFirstsUploadUnderWayIsStored)
{
    ServiceProcess first;
    ASSERT_TRUE(first.Start());
    const QByteArray content = Content(8 << 20);
    const SignedPost post = PostOf(first, content);
    ASSERT_FALSE(post.head.empty());

    RawConnection uploader(PortOf(first));
    const size_t half = post.body.size() / 2;
    ASSERT_TRUE(uploader.Send(post.head + post.body.substr(0, half)));
    ASSERT_TRUE(AwaitTemporaryFile(first)) << "the upload did not reach tmp/";

    ExpectRefused(first);
    ASSERT_TRUE(uploader.Send(post.body.substr(half)));
    EXPECT_EQ(uploader.Status(Scaled(20s)), 204) << uploader.Answer(0ms).substr(0, 600);

    const QByteArray md5 = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
    QFile stored(QDir(first.DataDir()).filePath(S("objects/") + QString::fromLatin1(md5)));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(QCryptographicHash::hash(stored.readAll(), QCryptographicHash::Md5).toHex(), md5);
    ExpectHealthy(first);
    EXPECT_TRUE(first.AwaitRequests(S("POST /storage/pylo 204 "), 1));
}

TEST(ServiceDataDirTest, AKilledInstancesLockFileLocksNothing)
{
    ServiceProcess service;
    ASSERT_TRUE(service.Start());
    service.Kill();
    const QDir dataDir(service.DataDir());
    ASSERT_TRUE(QFile::exists(dataDir.filePath(S("lock"))));
    // What a killed instance left in tmp/ is nobody's once its lock is free.
    QFile leftOver(dataDir.filePath(S("tmp/upload-left-over")));
    ASSERT_TRUE(leftOver.open(QIODevice::WriteOnly) && leftOver.write("cut off") == 7);
    leftOver.close();

    ASSERT_TRUE(service.Start());
    EXPECT_FALSE(leftOver.exists());
    ExpectHealthy(service);
    ExpectRefused(service);
    ExpectHealthy(service);
}

} // namespace
} // namespace zentorq::test
