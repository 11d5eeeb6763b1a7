// Both storage posts, libcurl's and Qt's, held to one contract against real
// HTTP on loopback: scripted raw sockets for exact bytes and misbehaviour,
// cpp-httplib for plain answers, and the store service run in this process as
// the real storage.

#include "PyloUpload/CurlStoragePost.h"
#include "PyloUpload/QtStoragePost.h"

#if ZENTORQ_IN_PROCESS_SERVICE
#include "PyloStoreService/InProcessService.h"
#endif
#include "support/FileContent.h"
#include "support/MultipartBody.h"
#include "support/LogCapture.h"
#include "support/LoopbackServer.h"
#include "support/MisbehavingServer.h"
#include "support/Network.h"
#include "support/SettingsGuard.h"
#include "support/TestTime.h"

#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/UserService.h"
#include "ZentOrqStoreService/PyloStoreClient.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

namespace zentorq::test {
namespace {

using Failure = StoragePost::Failure;

QString S(const char* text) { return QString::fromUtf8(text); }

// Readable names for failure messages of the tests. The question mark is returned for a value
// outside the enumeration, which the switch does not cover.
const char* FailureName(Failure failure)
{
    switch (failure) {
    case Failure::None: return "None";
    case Failure::Source: return "Source";
    case Failure::Timeout: return "Timeout";
    case Failure::Aborted: return "Aborted";
    case Failure::Network: return "Network";
    }
    return "?";
}

// Gives `content`, optionally failing once `failAt` bytes were handed over:
// with -1 and an error text (as the integrity device does) or by ending early.
// Seekable like a file, so a transport may start over. Counts its own
// destruction, so a test sees the transport let go of it.
class ScriptedSource : public QIODevice {
public:
    ScriptedSource(const ScriptedSource&) = delete;
    ScriptedSource& operator=(const ScriptedSource&) = delete;
    // Error makes a read return -1 with an error text, as a failing device does. EndEarly makes it
    // return 0, like the normal end of a file, so the shortfall can be noticed by counting bytes
    // alone.
    enum class Fault { None, Error, EndEarly };

    // With a fault, failAt must be given: its default of -1 would put the end before the first
    // byte, and the first read would fail. The counter is shared, so the test can read it after
    // the source is gone.
    explicit ScriptedSource(QByteArray content, Fault fault = Fault::None, qint64 failAt = -1,
                            std::shared_ptr<std::atomic<int>> destroyed = nullptr)
        : m_content(std::move(content)), m_fault(fault), m_failAt(failAt), m_destroyed(std::move(destroyed))
    {
        // Unbuffered, so a read by the transport goes straight to readData and pos() there is the
        // offset of the next byte to hand over. Read-ahead by QIODevice would make the fault
        // strike earlier than the transport asked.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    ~ScriptedSource() override
    {
        // The counter is atomic, so the count holds whichever thread destroys the source.
        if (m_destroyed)
            ++*m_destroyed;
    }
    // Reports the full size even when a fault is set, as a file would that was measured before it
    // shrank.
    qint64 size() const override { return m_content.size(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        qint64 end = m_content.size();
        // Bytes before failAt are still given correctly. With 4,194,304 bytes and failAt at
        // 4,193,304, the fault shows after the first 4,193,304 have been handed over.
        if (m_fault != Fault::None)
            end = std::min(end, m_failAt);
        const qint64 at = pos();
        if (at >= end) {
            if (m_fault == Fault::Error) {
                setErrorString(S("the file changed while it was being uploaded"));
                return -1;
            }
            return 0;
        }
        // A read that crosses the end is cut to what is left. The fault is reported by the next
        // read, not mixed with good bytes.
        const qint64 n = std::min(maxSize, end - at);
        std::memcpy(data, m_content.constData() + at, size_t(n));
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_content;
    Fault m_fault;
    qint64 m_failAt;
    std::shared_ptr<std::atomic<int>> m_destroyed;
};

// A large source that costs no memory: a byte pattern made as it is read.
class PatternSource : public QIODevice {
public:
    PatternSource(const PatternSource&) = delete;
    PatternSource& operator=(const PatternSource&) = delete;
    // The device does not report its size through size(), so the caller has to pass the same
    // number in the form's fileSize.
    explicit PatternSource(qint64 size, std::shared_ptr<std::atomic<int>> destroyed = nullptr)
        : m_size(size), m_destroyed(std::move(destroyed))
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    ~PatternSource() override
    {
        if (m_destroyed)
            ++*m_destroyed;
    }
    // Sequential means the transport cannot seek back and start over. It also makes QIODevice's
    // pos() return 0, which is why the class counts its position in m_pos.
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        // At the end this gives 0, so the read returns 0 and m_pos stays where it is.
        const qint64 n = std::min(maxSize, m_size - m_pos);
        // The byte is the number of the 4 KiB block in which the read starts, kept to eight bits:
        // position 8192 gives 2, and after 1 MiB the values start again. One read is filled with a
        // single value.
        std::memset(data, int((m_pos >> 12) & 0xff), size_t(n));
        m_pos += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    qint64 m_size;
    std::shared_ptr<std::atomic<int>> m_destroyed;
    qint64 m_pos = 0;
};

// Where the posts go on a scripted server.
QUrl Bucket(const MisbehavingServer& server) { return QUrl(server.Url(S("/bucket"))); }

const std::string kNoContent = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";

// Two fields are enough where a test is not about the fields. fileSize has to agree with what the
// source will give, as the post announces its length from the form before the source is read to
// its end.
StoragePost::Form FormFor(const QUrl& url, qint64 fileSize, const QByteArray& fileName = "part.step")
{
    StoragePost::Form form;
    form.url = url;
    form.fields = {{"key", "objects/abc"}, {"x-amz-algorithm", "AWS4-HMAC-SHA256"}};
    form.fileName = fileName;
    form.fileSize = fileSize;
    return form;
}

// The time-out a post is started with is a bound on real work there (it must
// not fire), so it is scaled, but in the stall cases, where it is what is tested.
bool WaitPostFinished(QSignalSpy& finished, int milliseconds = Scaled(10000))
{
    return finished.count() > 0 || finished.wait(milliseconds);
}

enum class Transport { Curl, Qt };

const char* TransportName(Transport transport) { return transport == Transport::Curl ? "Curl" : "Qt"; }
void PrintTo(Transport transport, std::ostream* os) { *os << TransportName(transport); }

const auto kTransports = ::testing::Values(Transport::Curl, Transport::Qt);

// Posts of either transport; the Qt ones on a manager that outlives them.
class TransportFixture {
protected:
    std::unique_ptr<StoragePost> MakePost(Transport transport)
    {
        if (transport == Transport::Curl)
            return std::make_unique<CurlStoragePost>();
        // The manager belongs to the fixture and the posts are locals of the test body, so the
        // posts are destroyed before the manager they use.
        return std::make_unique<QtStoragePost>(m_network);
    }

private:
    QNetworkAccessManager m_network;
};

// A suite over the transports alone.
class PostTest : public ::testing::TestWithParam<Transport>, protected TransportFixture {
protected:
    std::unique_ptr<StoragePost> MakePost() { return TransportFixture::MakePost(GetParam()); }
};

// A suite over the transports and a table of cases.
template <typename Case>
class PostCaseTest : public ::testing::TestWithParam<std::tuple<Transport, Case>>, protected TransportFixture {
protected:
    // The base class depends on the template parameter, so GetParam is found through this-> alone.
    // Element 0 of the tuple is the transport and element 1 the case.
    const Case& TheCase() const { return std::get<1>(this->GetParam()); }
    std::unique_ptr<StoragePost> MakePost() { return TransportFixture::MakePost(std::get<0>(this->GetParam())); }
};

// Joins the case's label and the transport, for example ReadFails_Curl. The labels in one suite
// must differ, since test names have to be unique.
template <typename Info>
std::string CaseName(const Info& info)
{
    return std::string(std::get<1>(info.param).label) + "_" + TransportName(std::get<0>(info.param));
}

// --- what goes on the wire --------------------------------------------------

TEST_P(PostTest, SendsTheFieldsInOrderThenTheFileByteExact)
{
    MisbehavingServer server({ReadRequest(), Send(kNoContent)});
    const std::vector<std::pair<QByteArray, QByteArray>> fields{{"x-b", "2"},
                                                                {"key", "objects/abc"},
                                                                {"x-dup", "first"},
                                                                {"x-dup", "second"},
                                                                {"n\xc3\xa4me \"q\"", "v\xc3\xa4lue\r\nline"},
                                                                {"line\r\nbreak", ""},
                                                                {"binary", QByteArray("a\0b", 3)}};
    // Past 1 MiB, where curl would ask for 100-continue; and with what a
    // careless parser would take for a delimiter.
    const QByteArray content = Content(1536 * 1024, 'w') + "\r\n--not-a-boundary\r\n" + Content(1000, 'x');
    StoragePost::Form form = FormFor(Bucket(server), content.size(), "Bauteil \"1\"\r\n.step");
    form.fields = fields;

    const std::unique_ptr<StoragePost> made = MakePost();
    StoragePost& post = *made;
    QSignalSpy finished(&post, &StoragePost::finished);
    post.Start(form, std::make_unique<ScriptedSource>(content), Scaled(5000));
    EXPECT_EQ(finished.count(), 0); // never from inside the call
    ASSERT_TRUE(WaitPostFinished(finished));
    EXPECT_EQ(finished.count(), 1);
    ASSERT_EQ(post.FailureKind(), Failure::None) << post.ErrorText().toStdString();
    EXPECT_EQ(post.Status(), 204);

    const QByteArray head = server.Head();
    EXPECT_FALSE(head.toLower().contains("expect:")) << head.toStdString();
    EXPECT_TRUE(head.startsWith("POST /bucket HTTP/1.1\r\n")) << head.toStdString();
    const Multipart body = ParseMultipart(head, server.Body());
    EXPECT_TRUE(body.closed);
    ASSERT_EQ(body.parts.size(), fields.size() + 1);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        QByteArray name = fields[i].first;
        name.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
        // Only the disposition, as the Qt path sends a field.
        EXPECT_EQ(body.parts[i].first, "Content-Disposition: form-data; name=\"" + name + "\"") << i;
        EXPECT_EQ(body.parts[i].second, fields[i].second) << i;
    }
    const auto& [fileHead, fileValue] = body.parts.back();
    EXPECT_EQ(fileHead, "Content-Disposition: form-data; name=\"file\"; filename=\"Bauteil %221%22%0D%0A.step\"\r\n"
                        "Content-Type: application/octet-stream");
    EXPECT_TRUE(fileValue == content) << "file part of " << fileValue.size() << " bytes, sent " << content.size();
}

TEST_P(PostTest, ProgressRisesToTheWholeBodyAndPostsRunSideBySide)
{
    LoopbackServer server([](const httplib::Request&, httplib::Response& res) {
        res.status = 204;
        res.set_header("Connection", "close"); // else the server waits out the pooled connections
    });
    const qint64 sizes[] = {12 * 1024 * 1024, 3 * 1024 * 1024};
    std::vector<std::unique_ptr<StoragePost>> posts;
    std::vector<std::unique_ptr<QSignalSpy>> progress, finished;
    for (const qint64 size : sizes) {
        posts.push_back(MakePost());
        progress.push_back(std::make_unique<QSignalSpy>(posts.back().get(), &StoragePost::progress));
        finished.push_back(std::make_unique<QSignalSpy>(posts.back().get(), &StoragePost::finished));
        posts.back()->Start(FormFor(QUrl(server.Url(S("/bucket"))), size), std::make_unique<PatternSource>(size),
                            Scaled(5000));
    }
    for (std::size_t i = 0; i < posts.size(); ++i) {
        ASSERT_TRUE(WaitPostFinished(*finished[i])) << i;
        EXPECT_EQ(finished[i]->count(), 1);
        ASSERT_EQ(posts[i]->FailureKind(), Failure::None) << posts[i]->ErrorText().toStdString();
        EXPECT_EQ(posts[i]->Status(), 204);
        ASSERT_GE(progress[i]->count(), 1);
        qint64 last = 0;
        for (const QList<QVariant>& step : *progress[i]) {
            EXPECT_GT(step.at(0).toLongLong(), last);
            last = step.at(0).toLongLong();
        }
        const qint64 total = progress[i]->last().at(1).toLongLong();
        EXPECT_EQ(last, total);
        EXPECT_GT(total, sizes[i]);
    }
    // Each request the server read whole is one of the posts' whole bodies.
    std::multiset<qint64> totals, bodies;
    for (const auto& spy : progress)
        totals.insert(spy->last().at(1).toLongLong());
    for (const RecordedRequest& request : server.Requests())
        bodies.insert(std::stoll(request.Header("Content-Length")));
    EXPECT_EQ(bodies, totals);
}

// --- a source that fails ------------------------------------------------------

struct SourceFaultCase {
    const char* label;
    ScriptedSource::Fault fault;
    const char* errorText;
};

void PrintTo(const SourceFaultCase& c, std::ostream* os) { *os << c.label; }

using SourceFaultTest = PostCaseTest<SourceFaultCase>;

TEST_P(SourceFaultTest, NeverSendsTheClosingBoundary)
{
    const SourceFaultCase& c = TheCase();
    MisbehavingServer server({Hang()});
    const QByteArray content = Content(4 * 1024 * 1024, 's');
    const qint64 failAt = content.size() - 1000; // the last piece is where a changed file shows
    auto destroyed = std::make_shared<std::atomic<int>>(0);

    const std::unique_ptr<StoragePost> made = MakePost();
    StoragePost& post = *made;
    QSignalSpy finished(&post, &StoragePost::finished);
    post.Start(FormFor(Bucket(server), content.size()),
               std::make_unique<ScriptedSource>(content, c.fault, failAt, destroyed), Scaled(5000));
    ASSERT_TRUE(WaitPostFinished(finished));
    EXPECT_EQ(post.FailureKind(), Failure::Source) << FailureName(post.FailureKind());
    EXPECT_EQ(post.ErrorText(), S(c.errorText));
    EXPECT_EQ(post.Status(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.PeerClosed(); }, Scaled(5000)));
    EXPECT_EQ(destroyed->load(), 1);

    const Multipart body = ParseMultipart(server.Head(), server.Body());
    EXPECT_FALSE(body.closed);
    const QByteArray sent = server.Body();
    const int fileAt = int(sent.indexOf("\r\n\r\n", sent.indexOf("filename=")));
    ASSERT_GT(fileAt, 0);
    const qint64 fileBytes = sent.size() - fileAt - 4;
    EXPECT_LE(fileBytes, failAt);
    EXPECT_GT(fileBytes, failAt / 2); // it failed late, not at once
    EXPECT_TRUE(sent.mid(fileAt + 4) == content.left(int(fileBytes)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceFaultTest,
    ::testing::Combine(kTransports,
                       ::testing::Values(SourceFaultCase{"ReadFails", ScriptedSource::Fault::Error,
                                                         "the file changed while it was being uploaded"},
                                         SourceFaultCase{"EndsEarly", ScriptedSource::Fault::EndEarly,
                                                         "the file got shorter while it was being uploaded"})),
    CaseName<::testing::TestParamInfo<SourceFaultTest::ParamType>>);

// --- answers ------------------------------------------------------------------

struct AnswerCase {
    const char* label;
    int status;
    std::string body;
    // Headers the server adds to its answer. For Location the table's value is not used: the test
    // puts in the address of a second server.
    std::vector<std::pair<std::string, std::string>> headers;
    // How many bytes of the answer's body the post is expected to keep, counted from the start.
    int keptBodyBytes;
};

// 1 << 30 is more than the length of these bodies. substr stops at the end of the string, so the
// full body is expected.
constexpr int kWhole = 1 << 30;

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.label; }

using AnswerTest = PostCaseTest<AnswerCase>;

TEST_P(AnswerTest, ReachesStatusBodyAndHeaders)
{
    const AnswerCase& c = TheCase();
    LoopbackServer elsewhere([](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    LoopbackServer server([&](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        res.set_header("Connection", "close"); // else the server waits out the pooled connection
        for (const auto& [name, value] : c.headers)
            res.set_header(name, name == "Location" ? elsewhere.Url(S("/moved")).toStdString() : value);
        res.set_content(c.body, "application/xml");
    });
    const QByteArray content = Content(64 * 1024, 'a');

    const std::unique_ptr<StoragePost> made = MakePost();
    StoragePost& post = *made;
    QSignalSpy finished(&post, &StoragePost::finished);
    post.Start(FormFor(QUrl(server.Url(S("/bucket"))), content.size()), std::make_unique<ScriptedSource>(content),
               Scaled(5000));
    ASSERT_TRUE(WaitPostFinished(finished));
    EXPECT_EQ(finished.count(), 1);
    ASSERT_EQ(post.FailureKind(), Failure::None) << post.ErrorText().toStdString();
    EXPECT_EQ(post.Status(), c.status);
    EXPECT_EQ(post.Body(), QByteArray::fromStdString(c.body.substr(0, size_t(c.keptBodyBytes))));
    for (const auto& [name, value] : c.headers) {
        if (name != "Location") {
            EXPECT_EQ(post.Header(QByteArray::fromStdString(name)), QByteArray::fromStdString(value)) << name;
        }
    }
    EXPECT_EQ(post.Header("content-type"), "application/xml");
    EXPECT_TRUE(elsewhere.Requests().empty()); // redirects are not followed
    ASSERT_EQ(server.Requests().size(), 1u);
}

const std::string kAccessDenied =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>Invalid according to Policy: "
    "Policy Condition failed</Message></Error>";

INSTANTIATE_TEST_SUITE_P(Cases, AnswerTest,
                         ::testing::Combine(kTransports,
                                            ::testing::Values(AnswerCase{"Forbidden", 403, kAccessDenied, {}, kWhole},
                                                              AnswerCase{"Unavailable",
                                                                         503,
                                                                         "<Error><Code>SlowDown</Code></Error>",
                                                                         {{"Retry-After", "7"}},
                                                                         kWhole},
                                                              AnswerCase{"Redirect", 307, "", {{"Location", ""}}, 0},
                                                              AnswerCase{"BodyPastTheKeptSize",
                                                                         200,
                                                                         std::string(1024 * 1024, 'b'),
                                                                         {{"X-Amz-Request-Id", "r1"}},
                                                                         StoragePost::kMaxBodyBytes})),
                         CaseName<::testing::TestParamInfo<AnswerTest::ParamType>>);

// Answers the TLS handshake with a self-signed certificate for 127.0.0.1,
// made here, which no default CA store trusts; sends nothing after it.
void UntrustedTls(SocketHandle fd)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context, cert);
    SSL_CTX_use_PrivateKey(context, key);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_accept(ssl); // the client is expected to give up in the handshake
    SSL_free(ssl);
    SSL_CTX_free(context);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// Reads the client's hello and answers it in plain HTTP; the script then ends
// its side and reads until the client goes. Sent before the hello and closed
// at once, the answer sometimes left Qt's handshake under Wine waiting for good.
void AnswerTheHelloInPlainHttp(SocketHandle fd)
{
    char hello[4096];
    if (::recv(fd, hello, sizeof hello, 0) <= 0)
        return;
    const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    ::send(fd, answer, int(sizeof answer - 1), 0);
}

// --- network failures ---------------------------------------------------------

// Under Wine, Schannel's handshake with the OpenSSL server above ends in a
// reset before any certificate is judged ("the storage closed the
// connection"): there only the failure's kind is checked.
#ifdef _WIN32
constexpr const char* kUntrustedText = "";
#else
constexpr const char* kUntrustedText = "the connection to the storage at 127.0.0.1:";
#endif

struct NetworkCase {
    const char* label;
    // Builds the address to post to; may start a server that lives as long as the case.
    std::function<QUrl(std::unique_ptr<MisbehavingServer>&)> address;
    Failure failure;
    // The beginning of the expected error text. The rest may hold a port chosen at run time or
    // wording that differs between the transports.
    const char* textStart;
};

void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.label; }

using NetworkFailureTest = PostCaseTest<NetworkCase>;

TEST_P(NetworkFailureTest, EndsWithAReadableText)
{
    const NetworkCase& c = TheCase();
    std::unique_ptr<MisbehavingServer> server;
    const QUrl url = c.address(server);
    const QByteArray content = Content(256 * 1024, 'n');
    auto destroyed = std::make_shared<std::atomic<int>>(0);

    const std::unique_ptr<StoragePost> made = MakePost();
    StoragePost& post = *made;
    QSignalSpy finished(&post, &StoragePost::finished);
    // A bound, not a measure: Qt's first TLS connection in a process takes
    // seconds under Wine (a loaded machine makes it more).
    post.Start(FormFor(url, content.size()),
               std::make_unique<ScriptedSource>(content, ScriptedSource::Fault::None, -1, destroyed), Scaled(20000));
    EXPECT_EQ(finished.count(), 0); // never from inside the call
    ASSERT_TRUE(WaitPostFinished(finished));
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(post.FailureKind(), c.failure) << FailureName(post.FailureKind());
    EXPECT_TRUE(post.ErrorText().startsWith(S(c.textStart))) << post.ErrorText().toStdString();
    EXPECT_EQ(post.Status(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return destroyed->load() == 1; }, Scaled(2000)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkFailureTest,
    ::testing::Combine(kTransports, ::testing::Values(NetworkCase{"Refused",
                                                                  [](auto&) {
                                                                      return QUrl(
                                                                          QStringLiteral("http://127.0.0.1:%1/bucket")
                                                                              .arg(ClosedPort()));
                                                                  },
                                                                  Failure::Network,
                                                                  "cannot connect to the storage at 127.0.0.1:"},
                                                      NetworkCase{
                                                          "NameNotFound",
                                                          [](auto&) {
                                                              return QUrl(S("http://no-such-storage.invalid/bucket"));
                                                          },
                                                          Failure::Network,
                                                          "cannot find the storage host no-such-storage.invalid:80"},
                                                      NetworkCase{"Reset",
                                                                  [](std::unique_ptr<MisbehavingServer>& server) {
                                                                      server = std::make_unique<MisbehavingServer>(
                                                                          Script{ReadHead(), Reset()});
                                                                      return Bucket(*server);
                                                                  },
                                                                  Failure::Network,
                                                                  "the storage closed the connection"},
                                                      NetworkCase{"ClosedWithoutAnswer",
                                                                  [](std::unique_ptr<MisbehavingServer>& server) {
                                                                      server = std::make_unique<MisbehavingServer>(
                                                                          Script{ReadRequest(), Close()});
                                                                      return Bucket(*server);
                                                                  },
                                                                  Failure::Network,
                                                                  "the storage closed the connection"},
                                                      NetworkCase{
                                                          "NotHttp",
                                                          [](auto&) { return QUrl(S("ftp://127.0.0.1/bucket")); },
                                                          Failure::Network,
                                                          "the connection to the storage at 127.0.0.1:80 failed: "},
                                                      // A TLS handshake answered in plain HTTP.
                                                      NetworkCase{"TlsWithAPlainServer",
                                                                  [](std::unique_ptr<MisbehavingServer>& server) {
                                                                      server = std::make_unique<MisbehavingServer>(
                                                                          Script{Run(AnswerTheHelloInPlainHttp),
                                                                                 ShutdownWrite(), Hang()});
                                                                      QUrl url = Bucket(*server);
                                                                      url.setScheme(S("https"));
                                                                      return url;
                                                                  },
                                                                  Failure::Network,
                                                                  "the connection to the storage at 127.0.0.1:"},
                                                      NetworkCase{"UntrustedCertificate",
                                                                  [](std::unique_ptr<MisbehavingServer>& server) {
                                                                      server = std::make_unique<MisbehavingServer>(
                                                                          Script{Run(UntrustedTls)});
                                                                      QUrl url = Bucket(*server);
                                                                      url.setScheme(S("https"));
                                                                      return url;
                                                                  },
                                                                  Failure::Network, kUntrustedText})),
    CaseName<::testing::TestParamInfo<NetworkFailureTest::ParamType>>);

// --- time-out, abort, destruction ---------------------------------------------

struct StallCase {
    const char* label;
    // Size of the file to send. It decides whether the sender gets stuck on a full connection or
    // gets through and has to wait for the answer.
    qint64 size;
    bool readsTheBody; // false: stops reading after the head, so the sender stalls
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.label; }

using StallTest = PostCaseTest<StallCase>;

// The time-out has to work in both halves of a post: while writing to a peer that has stopped
// reading, and after the whole body is out while waiting for an answer.
TEST_P(StallTest, TimesOutWithoutProgress)
{
    const StallCase& c = TheCase();
    // Stall keeps the connection open without a word, so the client sees neither an answer nor a
    // close and has just its own clock to go by.
    MisbehavingServer server({c.readsTheBody ? ReadRequest() : ReadHead(), Stall()});
    const std::unique_ptr<StoragePost> made = MakePost();
    StoragePost& post = *made;
    QSignalSpy finished(&post, &StoragePost::finished);
    // 300 ms without progress ends the post, well inside the 10 seconds that WaitPostFinished
    // allows.
    post.Start(FormFor(Bucket(server), c.size), std::make_unique<PatternSource>(c.size), 300);
    ASSERT_TRUE(WaitPostFinished(finished));
    EXPECT_EQ(post.FailureKind(), Failure::Timeout)
        << FailureName(post.FailureKind()) << " " << post.ErrorText().toStdString();
    EXPECT_EQ(post.ErrorText(),
              QStringLiteral("the storage at 127.0.0.1:%1 did not answer in time").arg(server.Port()));
    EXPECT_EQ(post.Status(), 0);
    // The 4096 leaves room for what is sent around the file. In the case of 100 KiB the limit is
    // 102,400 + 4096 = 106,496 bytes, so a body sent twice would exceed it.
    EXPECT_LT(server.ReceivedSize(), c.size + 4096);
}

INSTANTIATE_TEST_SUITE_P(Cases, StallTest,
                         ::testing::Combine(kTransports,
                                            ::testing::Values(StallCase{"StopsReading", qint64(1) << 30, false},
                                                              StallCase{"NeverAnswers", 100 * 1024, true})),
                         CaseName<::testing::TestParamInfo<StallTest::ParamType>>);

// A storage that keeps the answer coming, a byte now and then, never goes
// quiet for the time-out: what ends the post is the time-out that runs from
// the body's last byte over the whole answer.
struct TrickleCase {
    const char* label;
    std::string head;     // sent at once after the request
    std::string trickled; // none: then silence
    bool answerBegan;     // a line of the answer is whole before the time-out
};

void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.label; }

using TrickleTest = PostCaseTest<TrickleCase>;

TEST_P(TrickleTest, EndsAtTheTimeOutAfterTheBody)
{
    const TrickleCase& c = TheCase();
    // Two bytes a second, as in the hostile round.
    MisbehavingServer server({ReadRequest(), Send(c.head), c.trickled.empty() ? Hang() : Trickle(c.trickled, 500)});
    const int timeoutMs = 1500; // under test, so not scaled; more than the trickle's pause
    const qint64 size = 100 * 1024;
    const std::unique_ptr<StoragePost> made = MakePost();
    StoragePost& post = *made;
    QSignalSpy finished(&post, &StoragePost::finished);
    QElapsedTimer clock;
    clock.start();
    post.Start(FormFor(Bucket(server), size), std::make_unique<PatternSource>(size), timeoutMs);
    ASSERT_TRUE(WaitPostFinished(finished, timeoutMs + Scaled(3000)))
        << "still held after " << clock.elapsed() << " ms";
    EXPECT_GE(clock.elapsed(), timeoutMs - 100);
    EXPECT_EQ(post.FailureKind(), Failure::Timeout)
        << FailureName(post.FailureKind()) << " " << post.ErrorText().toStdString();
    EXPECT_EQ(post.ErrorText(),
              c.answerBegan ? QStringLiteral("the storage at 127.0.0.1:%1 did not finish its answer within the "
                                             "time-out of %2 ms after the file")
                                  .arg(server.Port())
                                  .arg(timeoutMs)
                            : QStringLiteral("the storage at 127.0.0.1:%1 did not answer in time").arg(server.Port()));
    EXPECT_EQ(post.Status(), 0);
    EXPECT_GT(server.ReceivedSize(), size); // the whole body went first
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrickleTest,
    ::testing::Combine(
        kTransports,
        ::testing::Values(
            TrickleCase{"OkBody", "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: 1000\r\n\r\n",
                        "<", true},
            TrickleCase{"ChunkedBody", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n",
                        true},
            // Silence after the head times out as inactivity, at the same moment: not an answer either.
            TrickleCase{"HeadThenSilence", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "", true},
            TrickleCase{"ErrorBody", "HTTP/1.1 503 Slow Down\r\nContent-Length: 100000\r\n\r\n", "<", true},
            // No line of the answer is whole in time: nothing of an answer came.
            TrickleCase{"StatusLine", "", "HTTP/1.1 200 OK\r\n", false})),
    CaseName<::testing::TestParamInfo<TrickleTest::ParamType>>);

// Reads until the peer closes, so a test sees the connection go.
std::unique_ptr<MisbehavingServer> DrainingServer() { return std::make_unique<MisbehavingServer>(Script{Hang()}); }

// A storage may refuse a request before it has read the body (S3 does for a
// body past the policy's size) and close; its answer still stands.
TEST_P(PostTest, AnAnswerBeforeTheWholeBodyStands)
{
    if (GetParam() == Transport::Qt)
        // Qt reads no answer while it still writes the body: it sees the
        // connection closed, fails to send the request again, and the 400 is lost.
        GTEST_SKIP() << "Qt reads no answer before the whole body is sent (it ends with ContentReSendError)";
    // Waits a moment after its FIN before it closes, reading nothing more.
    MisbehavingServer server({ReadHead(),
                              Send("HTTP/1.1 400 Bad Request\r\nContent-Type: application/xml\r\nContent-Length: 47\r\n"
                                   "Connection: close\r\n\r\n<Error><Code>EntityTooLarge</Code></Error>\n\n\n\n\n\n"),
                              ShutdownWrite(), Pause(20)});
    const qint64 size = qint64(1) << 30;
    const std::unique_ptr<StoragePost> post = MakePost();
    QSignalSpy finished(post.get(), &StoragePost::finished);
    post->Start(FormFor(Bucket(server), size), std::make_unique<PatternSource>(size), Scaled(5000));
    ASSERT_TRUE(WaitPostFinished(finished));
    ASSERT_EQ(post->FailureKind(), Failure::None)
        << FailureName(post->FailureKind()) << " " << post->ErrorText().toStdString();
    EXPECT_EQ(post->Status(), 400);
    EXPECT_TRUE(post->Body().startsWith("<Error><Code>EntityTooLarge</Code></Error>")) << post->Body().toStdString();
}

// A storage that says yes as soon as the head is in and goes: not the whole
// body reached it, so the post is no success, with either transport.
struct EarlyYesCase {
    const char* label;
    std::string answer;
};

void PrintTo(const EarlyYesCase& c, std::ostream* os) { *os << c.label; }

using EarlyYesTest = PostCaseTest<EarlyYesCase>;

TEST_P(EarlyYesTest, IsAFailureNotAnAnswer)
{
    // Waits a moment after its FIN, so the answer is read before the connection goes.
    MisbehavingServer server({ReadHead(), Send(TheCase().answer), ShutdownWrite(), Pause(20)});
    const qint64 size = 20000000;
    const std::unique_ptr<StoragePost> post = MakePost();
    QSignalSpy finished(post.get(), &StoragePost::finished);
    post->Start(FormFor(Bucket(server), size), std::make_unique<PatternSource>(size), Scaled(5000));
    ASSERT_TRUE(WaitPostFinished(finished));
    EXPECT_EQ(post->FailureKind(), Failure::Network) << FailureName(post->FailureKind());
    // Qt reads no answer while it still writes the body: it sees the connection go.
    EXPECT_EQ(post->ErrorText(), std::get<0>(GetParam()) == Transport::Curl
                                     ? S("the storage answered before it had the whole file")
                                     : S("the storage closed the connection"));
    EXPECT_EQ(post->Status(), 0);
    EXPECT_LT(server.ReceivedSize(), size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyYesTest,
    ::testing::Combine(kTransports,
                       ::testing::Values(EarlyYesCase{"NoContent", kNoContent},
                                         EarlyYesCase{"EmptyOk", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"})),
    CaseName<::testing::TestParamInfo<EarlyYesTest::ParamType>>);

TEST_P(PostTest, AbortStopsTheTransferAndFinishesOnce)
{
    const std::unique_ptr<MisbehavingServer> server = DrainingServer();
    const qint64 size = qint64(1) << 30;
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    const std::unique_ptr<StoragePost> made = MakePost();
    StoragePost& post = *made;
    QSignalSpy progress(&post, &StoragePost::progress);
    QSignalSpy finished(&post, &StoragePost::finished);
    post.Start(FormFor(Bucket(*server), size), std::make_unique<PatternSource>(size, destroyed), Scaled(5000));
    ASSERT_TRUE(progress.wait(Scaled(5000)));
    post.Abort();
    EXPECT_EQ(finished.count(), 0); // never from inside the call
    ASSERT_TRUE(WaitPostFinished(finished));
    EXPECT_EQ(post.FailureKind(), Failure::Aborted);
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->PeerClosed(); }, Scaled(2000)));
    EXPECT_TRUE(QTest::qWaitFor([&] { return destroyed->load() == 1; }, Scaled(2000)));
    EXPECT_LT(server->ReceivedSize(), size);
    const int progressAtEnd = progress.count();
    // Nothing of the dropped transfer reaches the object any more: a later
    // post on the same transport runs to its end, and what the dropped one
    // still had on its way (from curl's worker or Qt's thread) came before.
    LoopbackServer next([](const httplib::Request&, httplib::Response& res) {
        res.status = 204;
        res.set_header("Connection", "close");
    });
    const std::unique_ptr<StoragePost> later = MakePost();
    QSignalSpy laterFinished(later.get(), &StoragePost::finished);
    later->Start(FormFor(QUrl(next.Url(S("/bucket"))), 10), std::make_unique<ScriptedSource>(Content(10, 'z')),
                 Scaled(5000));
    ASSERT_TRUE(WaitPostFinished(laterFinished));
    EXPECT_EQ(later->Status(), 204) << later->ErrorText().toStdString();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(progress.count(), progressAtEnd);
}

TEST_P(PostTest, DestroyingMidTransferDropsItAndLaterPostsStillWork)
{
    const std::unique_ptr<MisbehavingServer> server = DrainingServer();
    const qint64 size = qint64(1) << 30;
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<StoragePost> post = MakePost();
    QSignalSpy progress(post.get(), &StoragePost::progress);
    post->Start(FormFor(Bucket(*server), size), std::make_unique<PatternSource>(size, destroyed), Scaled(5000));
    ASSERT_TRUE(progress.wait(Scaled(5000)));
    post.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->PeerClosed(); }, Scaled(2000)));
    EXPECT_TRUE(QTest::qWaitFor([&] { return destroyed->load() == 1; }, Scaled(2000)));
    EXPECT_LT(server->ReceivedSize(), size);

    LoopbackServer next([](const httplib::Request&, httplib::Response& res) {
        res.status = 204;
        res.set_header("Connection", "close");
    });
    const std::unique_ptr<StoragePost> again = MakePost();
    QSignalSpy finished(again.get(), &StoragePost::finished);
    again->Start(FormFor(QUrl(next.Url(S("/bucket"))), 10), std::make_unique<ScriptedSource>(Content(10, 'z')),
                 Scaled(5000));
    ASSERT_TRUE(WaitPostFinished(finished));
    EXPECT_EQ(again->Status(), 204) << again->ErrorText().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Transports, PostTest, kTransports,
                         [](const auto& info) { return std::string(TransportName(info.param)); });

// --- the real storage ---------------------------------------------------------
#if ZENTORQ_IN_PROCESS_SERVICE

class StoreServicePostTest : public PostCaseTest<SourceFaultCase> {
protected:
    void SetUp() override
    {
        std::string error;
        // The service is started with the test token before anything else, since its endpoint is
        // asked for on the next line. ASSERT_TRUE ends SetUp on failure and prints the service's
        // own error.
        ASSERT_TRUE(m_service.Start(QString::fromWCharArray(kTestToken).toStdString(), {}, &error)) << error;
        EnvService::SetPyloApiEndPoint(m_service.Endpoint().toStdWString());
        SignInTestUser();
    }

    // Asks the service for a policy for this content and turns it into the form to post. It also
    // sets m_stored to the object's path. If no policy comes, the form is returned without fields
    // and m_stored stays as it was, so the caller has to check the fields first.
    StoragePost::Form PolicyForm(const QByteArray& content, const QString& name)
    {
        const QString md5 = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
        const PyloStoreClient client;
        // The unique_ptr owns the reply, which must live until its result has been copied into the
        // form below.
        std::unique_ptr<CustomReply<std::shared_ptr<PyloUploadPolicy>>> reply(
            client.GetUploadPolicy(md5.toStdWString(), name.toStdWString()));
        EXPECT_TRUE(WaitFinished(reply.get()));
        StoragePost::Form form;
        if (!reply->Result())
            return form;
        form.url = QUrl(QString::fromStdWString(reply->Result()->Host()));
        // The fields keep the order of the policy and are converted to UTF-8, the form in which
        // the post sends them.
        for (const auto& [field, value] : reply->Result()->GetFormParameters())
            form.fields.emplace_back(QString::fromStdWString(field).toUtf8(), QString::fromStdWString(value).toUtf8());
        form.fileName = name.toUtf8();
        form.fileSize = content.size();
        m_stored = m_service.ObjectPath(md5);
        return form;
    }

    SettingsGuard m_settings;
    InProcessService m_service;
    // Path where the service would keep the object. PolicyForm fills it in.
    QString m_stored;
};

TEST_P(StoreServicePostTest, StoresTheFileOnlyWhenTheSourceHeld)
{
    const SourceFaultCase& c = TheCase();
    const QByteArray content = Content(3 * 1024 * 1024 + 17, 'p');
    const StoragePost::Form form = PolicyForm(content, S("Teil \"A\".step"));
    ASSERT_FALSE(form.fields.empty());

    const std::unique_ptr<StoragePost> made = MakePost();
    StoragePost& post = *made;
    QSignalSpy finished(&post, &StoragePost::finished);
    post.Start(form, std::make_unique<ScriptedSource>(content, c.fault, content.size() - 1), Scaled(10000));
    ASSERT_TRUE(WaitPostFinished(finished));
    QFile stored(m_stored);
    if (c.fault == ScriptedSource::Fault::None) {
        ASSERT_EQ(post.FailureKind(), Failure::None) << post.ErrorText().toStdString();
        EXPECT_GE(post.Status(), 200);
        EXPECT_LT(post.Status(), 300) << post.Body().toStdString();
        ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
        EXPECT_TRUE(stored.readAll() == content);
    } else {
        EXPECT_EQ(post.FailureKind(), Failure::Source) << FailureName(post.FailureKind());
        // The service stores nothing, and has no half file lying about either.
        EXPECT_FALSE(stored.exists());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreServicePostTest,
    ::testing::Combine(kTransports,
                       ::testing::Values(SourceFaultCase{"Whole", ScriptedSource::Fault::None, ""},
                                         SourceFaultCase{"ReadFails", ScriptedSource::Fault::Error, ""},
                                         SourceFaultCase{"EndsEarly", ScriptedSource::Fault::EndEarly, ""})),
    CaseName<::testing::TestParamInfo<StoreServicePostTest::ParamType>>);
#endif

} // namespace
} // namespace zentorq::test
