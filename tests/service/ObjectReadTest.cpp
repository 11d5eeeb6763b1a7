// GET and HEAD of stored objects: one byte range at most, headers without a
// body for HEAD, no read at all without a signature unless reads are public,
// and a reader held to a pace, its answer logged as cut when it falls behind.

#include "ServiceFixture.h"
#include "support/ByLabel.h"

#include "PyloStoreService/RequestSignature.h"

#include <QDateTime>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zentorq::test {
namespace {

// The rows below spell this size out as "/1000", as offset 990 for the last ten bytes and as the
// first offset past the end, so a change here has to be carried into them.
constexpr size_t kSize = 1000;

// first and length cut the expected body out of the uploaded bytes. A 416 row leaves both at 0,
// because its body is an error document and is compared by code instead.
struct RangeCase {
    const char* label;
    const char* range; // nullptr: no Range header
    int status;
    size_t first;  // of the body within the object
    size_t length; // of the body
    // An empty string stands for no Content-Range header at all, since get_header_value gives an
    // empty string for a header that is absent.
    const char* contentRange;
};

class Ranges : public ServiceTest, public ::testing::WithParamInterface<RangeCase> {};

// Uploads an object, reads it back with the row's Range header and compares the answer with the
// same slice of the bytes uploaded.
TEST_P(Ranges, GiveOneRangeAtMost)
{
    const RangeCase& c = GetParam();
    const std::string content = RandomBytes(kSize);
    const std::string md5 = Md5Hex(content);
    ASSERT_EQ(Upload(RequestPolicy(md5), content)->status, 204);

    httplib::Headers headers;
    // A std::string cannot be built from a null pointer, so the row without a range has to skip
    // the header altogether.
    if (c.range)
        headers.emplace("Range", c.range);
    const auto result = Client().Get("/storage/pylo/objects/" + md5, headers);
    // The result is empty when no answer came at all, so this has to stop the test before the
    // first dereference below.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status) << result->body;
    EXPECT_EQ(result->get_header_value("Content-Range"), c.contentRange);
    if (c.status == 416) {
        EXPECT_EQ(S3Code(result).second, "InvalidRange");
    } else {
        // Comparing inside EXPECT_TRUE keeps a thousand random bytes out of a failure message,
        // which then shows only the size received.
        EXPECT_TRUE(result->body == content.substr(c.first, c.length)) << result->body.size();
        EXPECT_EQ(result->get_header_value("ETag"), '"' + md5 + '"');
    }
    ExpectStillServing();
}

INSTANTIATE_TEST_SUITE_P(
    Objects, Ranges,
    ::testing::Values(RangeCase{"None", nullptr, 200, 0, kSize, ""},
                      RangeCase{"FirstBytes", "bytes=0-9", 206, 0, 10, "bytes 0-9/1000"},
                      RangeCase{"OneByte", "bytes=500-500", 206, 500, 1, "bytes 500-500/1000"},
                      RangeCase{"FromOffset", "bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
                      RangeCase{"Suffix", "bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
                      RangeCase{"SuffixPastStart", "bytes=-5000", 206, 0, kSize, "bytes 0-999/1000"},
                      RangeCase{"EndPastSize", "bytes=995-2000", 206, 995, 5, "bytes 995-999/1000"},
                      RangeCase{"TwoRanges", "bytes=0-1,5-6", 200, 0, kSize, ""},
                      RangeCase{"ManyRanges", "bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9", 200, 0, kSize, ""},
                      RangeCase{"Reversed", "bytes=9-5", 200, 0, kSize, ""},
                      RangeCase{"OtherUnit", "items=0-9", 200, 0, kSize, ""},
                      RangeCase{"Overflowing", "bytes=99999999999999999999999-", 200, 0, kSize, ""},
                      RangeCase{"StartAtSize", "bytes=1000-", 416, 0, 0, "bytes */1000"},
                      RangeCase{"EmptySuffix", "bytes=-0", 416, 0, 0, "bytes */1000"}),
    ByLabel());

// Body bytes sent after a HEAD by mistake would be taken for the start of the next answer on the
// same connection, so the second round and the GET at the end would show them.
TEST_F(ServiceTest, HeadAnswersTheHeadersOnly)
{
    const std::string content = RandomBytes(300 * 1024); // past one chunk of a streamed answer
    const std::string md5 = Md5Hex(content);
    ASSERT_EQ(Upload(RequestPolicy(md5), content)->status, 204);
    for (int round = 0; round < 2; ++round) { // and the kept connection goes on after it
        const auto head = Client().Head("/storage/pylo/objects/" + md5);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->get_header_value("ETag"), '"' + md5 + '"');
        // HEAD has to announce the length a GET would deliver, here 300 * 1024 = 307200, although
        // no body follows.
        EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(content.size()));
        EXPECT_TRUE(head->body.empty());
    }
    // Thirty-two zeros have the form of an object name, but nothing was uploaded under them, so
    // the answer is a plain 404, again without a body.
    const auto missing = Client().Head("/storage/pylo/objects/" + std::string(32, '0'));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_TRUE(missing->body.empty());
    const auto get = Client().Get("/storage/pylo/objects/" + md5);
    ASSERT_TRUE(get);
    EXPECT_TRUE(get->body == content);
}

// The parameter is either the word "stored", for the object the test uploads itself, or a path
// below /storage/.
class UnsignedRead : public ServiceTest, public ::testing::WithParamInterface<const char*> {};

// A stored object, an absent one and one in another bucket all have to give the same 403
// AccessDenied, so an unsigned reader cannot tell from the answer which objects exist.
TEST_P(UnsignedRead, IsRefused)
{
    const std::string content = "stored object";
    const std::string md5 = Md5Hex(content);
    ASSERT_EQ(Upload(RequestPolicy(md5), content)->status, 204);
    StartService([](storeservice::StoreServerConfig& config) { config.publicRead = false; });
    // The parameters are fixed when the suite is instantiated, while the stored object's path
    // depends on an MD5 worked out in the test, so the word "stored" is exchanged for the path
    // here.
    const std::string path =
        std::string(GetParam()) == "stored" ? "/storage/pylo/objects/" + md5 : "/storage/" + std::string(GetParam());
    const auto get = Client().Get(path);
    ASSERT_TRUE(get);
    EXPECT_EQ(S3Code(get), std::make_pair(403, std::string("AccessDenied"))) << path;
    EXPECT_EQ(get->body.find(content), std::string::npos);
    // An answer to HEAD has no body to carry an error code, so the status is all there is to
    // compare.
    const auto head = Client().Head(path);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 403);
    // A range must not open a way around the check: served, it would give 206 and the first four
    // bytes.
    const auto ranged = Client().Get(path, {{"Range", "bytes=0-3"}});
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, 403);
    ExpectStillServing();
}

INSTANTIATE_TEST_SUITE_P(Objects, UnsignedRead,
                         ::testing::Values("stored", "pylo/objects/00000000000000000000000000000000",
                                           "other/objects/00000000000000000000000000000000"),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, and the paths contain slashes, so the name comes from the
                             // position in the list. A value added at the end would also be called
                             // OtherBucket and clash, so it needs a branch of its own.
                             return std::string(info.index == 0   ? "Stored"
                                                : info.index == 1 ? "Absent"
                                                                  : "OtherBucket");
                         });

// Reads signed as an S3 client signs them, against a service whose reads are not public.
struct SignedReadCase {
    const char* label;
    // The method that is sent. sign may put another one into the request it signs, and that one
    // does not reach the wire.
    const char* method;
    // Signs request (the object's path and its Host header) with the service's
    // credentials as given, at now, or changes it afterwards.
    std::function<void(storeservice::SignedRequest& request, storeservice::PolicyCheckSettings credentials,
                       const QDateTime& now)>
        sign;
    int status;
    // Compared only when a GET is refused. Successful rows leave it empty, and for a refused HEAD
    // it is not looked at, as there is no body to read it from.
    const char* code; // of a refusal
    // Added after signing, so it is not covered by the signature. The test expects the first four
    // bytes whenever it is set, so a row with another range would need that expectation changed
    // too.
    const char* range = nullptr;
};

// GoogleTest finds this through the namespace of the argument's type and prints the label with a
// failed case in place of the bytes of the struct.
void PrintTo(const SignedReadCase& c, std::ostream* out) { *out << c.label; }

using storeservice::PolicyCheckSettings;
using storeservice::PresignedTarget;
using storeservice::SignedRequest;
using storeservice::SignRequest;

// The proof of a presigned read travels in the query of the target, so only request.target is
// replaced here. Rows that alter the target have to do so after this call, or the alteration would
// be signed as well.
void Presign(SignedRequest& request, const PolicyCheckSettings& credentials, const QDateTime& now,
             std::chrono::seconds expires = std::chrono::minutes(5))
{
    request.target = PresignedTarget(request, credentials, now, expires);
}

// The target with the first occurrence of from replaced by to.
void Replace(SignedRequest& request, const std::string& from, const std::string& to)
{
    const size_t at = request.target.find(from);
    // replace throws std::out_of_range at npos, so a missing text is caught first. ASSERT leaves
    // only this helper: the caller goes on to send the unaltered request, but the test is already
    // marked as failed.
    ASSERT_NE(at, std::string::npos) << request.target;
    request.target.replace(at, from.size(), to);
}

class SignedRead : public ServiceTest, public ::testing::WithParamInterface<SignedReadCase> {};

// Each row signs the same read in its own way. The test then sends the target and headers that
// came out of it and checks the status, the error code and that no refusal contains the object.
TEST_P(SignedRead, IsServedOnlyWithAValidSignature)
{
    const SignedReadCase& c = GetParam();
    const std::string content = "an object read back signed";
    const std::string md5 = Md5Hex(content);
    StartService([](storeservice::StoreServerConfig& config) { config.publicRead = false; });
    ASSERT_EQ(Upload(RequestPolicy(md5), content)->status, 204);

    // These have to match what the service is configured with, or the rows expecting 200 would be
    // refused. sign takes them by value, so a row may change the secret or the key id without
    // touching this copy.
    const PolicyCheckSettings credentials{"pylo", "PYLOLOCAL", "us-east-1", kServiceSecret, 0, {}};
    // The host is part of what is signed, so it names the port really connected to, and the same
    // header is sent along further down.
    SignedRequest request{c.method, "/storage/pylo/objects/" + md5, {{"Host", "127.0.0.1:" + std::to_string(Port())}}};
    c.sign(request, credentials, QDateTime::currentDateTimeUtc());
    httplib::Request sent;
    // Taken from the row and not from request, which is how HeaderSignedThenOtherMethod sends a
    // GET under a signature made for HEAD.
    sent.method = c.method;
    sent.path = request.target;
    for (const auto& [name, value] : request.headers)
        sent.headers.emplace(name, value);
    if (c.range)
        sent.headers.emplace("Range", c.range);
    const auto result = Client().send(sent);
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status) << result->body;
    if (c.status < 300) {
        EXPECT_EQ(result->get_header_value("ETag"), '"' + md5 + '"');
        // HEAD brings no body, a row with a range brings the four bytes of "bytes=0-3", and the
        // others bring the whole object.
        const std::string expected = std::string(c.method) == "HEAD" ? "" : c.range ? content.substr(0, 4) : content;
        EXPECT_EQ(result->body, expected);
    } else if (std::string(c.method) == "HEAD") {
        EXPECT_TRUE(result->body.empty());
    } else {
        EXPECT_EQ(S3Code(result), std::make_pair(c.status, std::string(c.code))) << request.target;
        EXPECT_EQ(result->body.find(content), std::string::npos);
    }
    ExpectStillServing();
}

using R = SignedRequest&;
using S = PolicyCheckSettings;
using N = const QDateTime&;

// The first five rows are signed correctly, in a header or in the query, and are served. The
// others each break one thing: the time, the signed text, the secret, the key id or the method. A
// link made 60 seconds ago for 1 second ran out 59 seconds ago, and a header signed 3600 seconds
// ago is refused for its clock, not for its signature.
INSTANTIATE_TEST_SUITE_P(
    Objects, SignedRead,
    ::testing::Values(
        SignedReadCase{"HeaderSigned", "GET", [](R r, S s, N now) { SignRequest(r, s, now); }, 200, ""},
        SignedReadCase{"HeaderSignedHead", "HEAD", [](R r, S s, N now) { SignRequest(r, s, now); }, 200, ""},
        SignedReadCase{"Presigned", "GET", [](R r, S s, N now) { Presign(r, s, now); }, 200, ""},
        SignedReadCase{"PresignedHead", "HEAD", [](R r, S s, N now) { Presign(r, s, now); }, 200, ""},
        SignedReadCase{"PresignedRange", "GET", [](R r, S s, N now) { Presign(r, s, now); }, 206, "", "bytes=0-3"},
        SignedReadCase{"PresignedExpired", "GET",
                       [](R r, S s, N now) { Presign(r, s, now.addSecs(-60), std::chrono::seconds(1)); }, 403,
                       "AccessDenied"},
        SignedReadCase{"PresignedExpiredHead", "HEAD",
                       [](R r, S s, N now) { Presign(r, s, now.addSecs(-60), std::chrono::seconds(1)); }, 403,
                       "AccessDenied"},
        SignedReadCase{"PresignedLongerThanSigned", "GET",
                       [](R r, S s, N now) {
                           // Signed 60 seconds ago for 1 second, then rewritten to 3600, the link
                           // would by its own words have 3540 seconds left. Only the signature,
                           // which covers the lifetime, still gives it away.
                           Presign(r, s, now.addSecs(-60), std::chrono::seconds(1));
                           // The trailing ampersand pins the match to the complete value 1 and is
                           // put back by the replacement, so the parameter after it stays intact.
                           Replace(r, "X-Amz-Expires=1&", "X-Amz-Expires=3600&");
                       },
                       403, "SignatureDoesNotMatch"},
        SignedReadCase{"PresignedSignatureTampered", "GET",
                       [](R r, S s, N now) {
                           Presign(r, s, now);
                           // Picks a character that is sure to differ from the present one while
                           // the length stays the same: '0' becomes '1' and everything else
                           // becomes '0'.
                           r.target.back() = r.target.back() == '0' ? '1' : '0';
                       },
                       403, "SignatureDoesNotMatch"},
        SignedReadCase{"PresignedForAnotherObject", "GET",
                       [](R r, S s, N now) {
                           // The real path is kept, the path of zeros is signed in its place, and
                           // the real one is then put back into the finished target. The query
                           // thus holds a sound signature for a different object.
                           const std::string object = r.target;
                           r.target = "/storage/pylo/objects/" + std::string(32, '0');
                           Presign(r, s, now);
                           Replace(r, "/storage/pylo/objects/" + std::string(32, '0'), object);
                       },
                       403, "SignatureDoesNotMatch"},
        SignedReadCase{"PresignedWithAnotherSecret", "GET",
                       [](R r, S s, N now) {
                           s.secretKey = "not-the-service-secret";
                           Presign(r, s, now);
                       },
                       403, "SignatureDoesNotMatch"},
        SignedReadCase{"PresignedWithAnotherKeyId", "GET",
                       [](R r, S s, N now) {
                           // The key id is judged apart from the signature: an unknown one gives
                           // AccessDenied, where a wrong secret gives SignatureDoesNotMatch.
                           s.accessKeyId = "SOMEONEELSE";
                           Presign(r, s, now);
                       },
                       403, "AccessDenied"},
        SignedReadCase{"HeaderSignedWithAnotherSecret", "GET",
                       [](R r, S s, N now) {
                           s.secretKey = "not-the-service-secret";
                           SignRequest(r, s, now);
                       },
                       403, "SignatureDoesNotMatch"},
        SignedReadCase{"HeaderSignedLongAgo", "GET", [](R r, S s, N now) { SignRequest(r, s, now.addSecs(-3600)); },
                       403, "RequestTimeTooSkewed"},
        SignedReadCase{"HeaderSignedThenOtherMethod", "GET",
                       [](R r, S s, N now) {
                           // Only the signed copy says HEAD; the test sends the row's GET, so the
                           // two methods disagree.
                           r.method = "HEAD";
                           SignRequest(r, s, now);
                       },
                       403, "SignatureDoesNotMatch"}),
    ByLabel());

// --- slow readers ------------------------------------------------------------

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// GETs target on a connection of its own and reads the answer at `rate` bytes a second (0: reads
// nothing) for `slowFor` or until `enough` holds of what came, then as fast as it comes until the
// service closes.
// Everything that arrived, head and body.
std::string ReadAtPace(int port, const std::string& target, size_t rate, std::chrono::milliseconds slowFor,
                       const std::function<bool(const std::string& received)>& enough)
{
    // A bare socket leaves the reading speed to this function. Bytes it does not take fill the
    // kernel's buffers, and once those are full the service can write no more.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    // No connection gives an empty string, which Body() then reports as an answer without a status
    // line.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return received;
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed early into an error return in place of a SIGPIPE that
    // would end the test program. A request sent only in part counts as closed, and both loops are
    // skipped.
    bool open = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::vector<char> buffer(64 * 1024);
    // Up to most bytes, waiting up to waitMs for any; false once the service has closed.
    const auto readSome = [&](size_t most, int waitMs) {
        pollfd ready{fd, POLLIN, 0};
        // Nothing to read within the wait is not the end of the answer, so it counts as still
        // open.
        if (::poll(&ready, 1, waitMs) <= 0)
            return true;
        const ssize_t got = ::recv(fd, buffer.data(), std::min(most, buffer.size()), 0);
        // Zero is an orderly close and a negative value an error such as a reset. Either ends the
        // reading, and what came before is kept.
        if (got <= 0)
            return false;
        received.append(buffer.data(), static_cast<size_t>(got));
        return true;
    };
    const Clock::time_point start = Clock::now();
    while (open && Clock::now() - start < slowFor && !enough(received)) {
        // The pace is held against the total since the start, not per round, so a sleep that runs
        // long is made up for. At 15000 bytes a second, 30000 are due after 2 seconds; with 29000
        // received, up to 1000 more are read. A rate of 0 keeps due at 0, and nothing is read.
        const auto due = static_cast<size_t>(std::chrono::duration<double>(Clock::now() - start).count() *
                                             static_cast<double>(rate));
        if (due > received.size())
            open = readSome(due - received.size(), 0);
        std::this_thread::sleep_for(20ms);
    }
    // Takes what the kernel still holds, since ExpectCut compares the logged count with every body
    // byte sent. The request asked for the connection to be closed, which ends this loop; the
    // deadline covers a service that does not close.
    const Clock::time_point until = Clock::now() + Scaled(30s);
    while (open && Clock::now() < until)
        open = readSome(buffer.size(), 100);
    ::close(fd);
    return received;
}

struct SlowReaderCase {
    const char* label;
    // The KeepsUpAt15KBps row passes an empty function, and calling one throws
    // std::bad_function_call, so StartService has to check before it calls.
    std::function<void(storeservice::StoreServerConfig&)> adjust;
    size_t rate; // bytes a second the reader takes, 0 for none
    // An upper bound: the slow phase ends sooner once the GET has been logged.
    std::chrono::milliseconds slowFor;
    bool whole; // the reader gets the whole object; otherwise it is cut, and logged so
};

void PrintTo(const SlowReaderCase& c, std::ostream* os) { *os << c.label; }

// An object stored for reading back, and what the service logged of its GET.
class ReadBack : public ServiceInstance {
protected:
    // Needs a running service and has to come before the other helpers, which compare against the
    // three members set here. The object is 6 << 20 = 6291456 bytes long.
    void StoreObject()
    {
        // Past the megabytes the kernel takes of an answer at once, so the service writes at the reader's pace.
        m_content = RandomBytes(6 << 20);
        m_md5 = Md5Hex(m_content);
        ASSERT_EQ(Upload(RequestPolicy(m_md5), m_content)->status, 204);
        m_target = "/storage/pylo/objects/" + m_md5;
    }
    // The GET's log line, empty until it is written.
    std::string Logged() const
    {
        for (const std::string& line : LogLines()) {
            // rfind with position 0 tests only the start of the line. The blank after the target
            // keeps a longer path with the same beginning from matching.
            if (line.rfind("GET " + m_target + ' ', 0) == 0)
                return line;
        }
        return std::string();
    }
    static std::string Body(const std::string& answer)
    {
        // The head ends at the first empty line, and the 4 added below skips its "\r\n\r\n".
        // Without one the body counts as empty. The check is an EXPECT because ASSERT cannot be
        // used in a function that returns a value.
        const size_t headEnd = answer.find("\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, headEnd);
        return headEnd == std::string::npos ? std::string() : answer.substr(headEnd + 4);
    }
    // Waits for the log line, which its own thread writes.
    std::string AwaitLogged() const
    {
        // Waits up to 5000 ms, scaled. On a timeout this expectation fails and the caller goes on
        // with an empty line.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !Logged().empty(); }, Scaled(5000)));
        return Logged();
    }
    void ExpectWhole(const std::string& answer) const
    {
        const std::string body = Body(answer);
        EXPECT_TRUE(body == m_content) << body.size() << " of " << m_content.size() << " bytes";
        const std::string line = AwaitLogged();
        EXPECT_EQ(line.find(" cut "), std::string::npos) << line;
    }
    // The reader's own count is the measure: if 2000000 body bytes arrived, the line has to end in
    // " cut after 2000000 of 6291456 bytes".
    void ExpectCut(const std::string& answer) const
    {
        const std::string body = Body(answer);
        EXPECT_LT(body.size(), m_content.size());
        const std::string line = AwaitLogged();
        // The status stays the one sent; the marker tells exactly what the reader got.
        EXPECT_EQ(line.rfind("GET " + m_target + " 200 ", 0), 0u) << line;
        const std::string cut =
            " cut after " + std::to_string(body.size()) + " of " + std::to_string(m_content.size()) + " bytes";
        // The sizes are compared first because the subtraction is unsigned and would wrap around
        // for a line shorter than the marker.
        EXPECT_TRUE(line.size() > cut.size() && line.compare(line.size() - cut.size(), cut.size(), cut) == 0)
            << line << "\nwanted it to end in:" << cut;
    }

    std::string m_content;
    std::string m_md5;
    std::string m_target;
};

// ReadBack brings no GoogleTest base of its own, so it can be joined to TestWithParam here and to
// the plain Test further down.
class SlowReader : public ReadBack, public ::testing::TestWithParam<SlowReaderCase> {};

TEST_P(SlowReader, IsHeldToThePaceAndACutIsLoggedAsCut)
{
    const SlowReaderCase& c = GetParam();
    StartService(c.adjust);
    StoreObject();

    // Once the line is in the log the service is done with this answer, so pacing has no more use
    // and the remainder is read at full speed.
    const std::string answer =
        ReadAtPace(Port(), m_target, c.rate, c.slowFor, [&](const std::string&) { return !Logged().empty(); });
    if (c.whole)
        ExpectWhole(answer);
    else
        ExpectCut(answer);
}

INSTANTIATE_TEST_SUITE_P(Objects, SlowReader,
                         ::testing::Values(
                             // The default pace: far below 15 KB/s, which on main was cut with the first 256 KiB write
                             // that took longer than 10 s to drain.
                             SlowReaderCase{"KeepsUpAt15KBps", {}, 15000, 12s, true},
                             SlowReaderCase{"BelowThePace",
                                            [](storeservice::StoreServerConfig& config) {
                                                // After a grace of 1 second the service demands 128
                                                // * 1024 = 131072 bytes a second, almost nine times
                                                // what this reader takes.
                                                config.answerGrace = 1s;
                                                config.minAnswerRate = 128 * 1024;
                                            },
                                            15000, Scaled(20s), false},
                             SlowReaderCase{"At100BpsBelowThePace",
                                            [](storeservice::StoreServerConfig& config) {
                                                config.answerGrace = 1s;
                                                config.minAnswerRate = 128 * 1024;
                                            },
                                            100, Scaled(20s), false},
                             // No pace at all: the stall alone ends it.
                             SlowReaderCase{"Stalled",
                                            [](storeservice::StoreServerConfig& config) {
                                                config.minAnswerRate = 0;
                                                // Two seconds without progress fall well inside the
                                                // 20 seconds for which the reader would take
                                                // nothing, so the cut comes first.
                                                config.bodyStallTimeout = 2s;
                                            },
                                            0, Scaled(20s), false}),
                         ByLabel());

class ObjectCutShort : public ReadBack, public ::testing::Test {};

// The length is promised in the header already: a file that shrinks under a download cuts it, and
// the log says so.
TEST_F(ObjectCutShort, IsLoggedAsCut)
{
    StartService();
    StoreObject();
    // The slow rate leaves most of the object unsent when the first bytes, those of the head,
    // arrive. Returning true right after the resize ends the slow phase, so the file is shrunk
    // just once.
    const std::string answer = ReadAtPace(Port(), m_target, 1000, Scaled(20s), [&](const std::string& received) {
        if (received.empty())
            return false;
        // Cuts the stored file to 1000 bytes. More than that may still reach the reader, sent
        // before the cut, so ExpectCut asks only for fewer bytes than promised and for a log line
        // with the exact count.
        EXPECT_TRUE(QFile::resize(ObjectPath(m_md5), 1000));
        return true;
    });
    ExpectCut(answer);
}

} // namespace
} // namespace zentorq::test
