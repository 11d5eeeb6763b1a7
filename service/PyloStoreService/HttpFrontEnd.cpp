#include "PyloStoreService/HttpFrontEnd.h"

#include "PyloStoreService/FreshAllocator.h"
#include "PyloStoreService/ProxyHeader.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace zentorq::storeservice {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kBodyPiece = 64 * 1024;
// The first read of a header: most fit in it, and connections waiting at once for their answers
// each hold a small block instead of a touched page.
constexpr size_t kHeaderPiece = 2 * 1024;
// What is read and thrown away after refusing a body, so the answer is not lost to a reset.
constexpr size_t kLingerBytes = 256 * 1024;
constexpr std::chrono::seconds kLingerTime{2};
// At a stop: how long an idle connection may still show a request (answered 503) and a header under
// way may still end. A client that sent its request as the stop began is answered, not cut off.
constexpr std::chrono::milliseconds kLastCall{500};
// How long an idle connection closed at a stop reads and drops what still comes: a request that
// crossed the close meets an end of stream, not a reset.
constexpr std::chrono::milliseconds kIdleLinger{250};
// At a stop, how long the listeners go on accepting the connections whose handshake was under way
// when new ones were refused; closing a listener resets those it holds.
constexpr std::chrono::milliseconds kHandshakeTime{100};
// How often the sweep looks at idle connections during a stop.
constexpr std::chrono::milliseconds kStopSweep{50};
// Connections taken from a listener's queue at once just before it closes; past it, the rest are reset.
constexpr int kLastAccepts = 4096;
// Unsent bytes a file's answer leaves in the socket. The kernel would take megabytes of it at once
// (4 MiB on loopback here), so a reader's pace would show only once they were read.
constexpr int kFileUnsentBytes = 128 * 1024;

// Runs fn on the executor's thread and waits until it has run.
template <typename Executor, typename Fn>
void RunThere(const Executor& executor, Fn fn)
{
    std::promise<void> done;
    net::post(executor, [&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

// An IPv4 client of a dual-stack listener is an IPv4 address, as a balancer is configured.
net::ip::address Unmapped(const net::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address;
}

std::string Seconds(std::int64_t ticks)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s",
                  std::chrono::duration<double>(std::chrono::steady_clock::duration(ticks)).count());
    return text;
}

} // namespace

struct FrontEndState {
    FrontEndSettings settings;
    RequestHandler handler;
    RequestLogger logger;
    RefusalBody refusal;
    FaultLogger fault;
    std::atomic<bool> draining{false}; // every answer closes its connection
    NoticeLogger notice;
    std::atomic<bool> stopping{false}; // the listeners close; a request read from now on is answered 503
    std::atomic<std::uint64_t> bytesRead{0};
    // New connections closed at accept since the last line that told of them.
    std::atomic<std::uint64_t> refusedFull{0};
    std::atomic<std::uint64_t> refusedUnproven{0};
    std::mutex lastRefusedMutex;
    std::optional<net::ip::address> lastRefused; // the source of the last one past its share

    void RefuseUnproven(const net::ip::address& source)
    {
        ++refusedUnproven;
        if (settings.metrics)
            settings.metrics->CountRefusedUnproven();
        std::lock_guard<std::mutex> lock(lastRefusedMutex);
        lastRefused = source;
    }
    std::optional<net::ip::address> TakeLastRefused()
    {
        std::lock_guard<std::mutex> lock(lastRefusedMutex);
        return std::exchange(lastRefused, std::nullopt);
    }
    ConnectionTable connections;

    EvictionPolicy::Pace Pace() const { return EvictionPolicy::Pace{settings.minBodyRate}; }
};

HttpSession::HttpSession(tcp::socket socket, std::shared_ptr<FrontEndState> state, net::ip::address peer, bool counted,
                         bool proxied)
    : m_stream(std::move(socket)), m_state(std::move(state)), m_entry(m_state->connections.Add()),
      m_peer(std::move(peer)), m_counted(counted), m_proxied(proxied),
      m_buffer(RequestParser::MakeBuffer(m_state->settings.limits))
{}

HttpSession::~HttpSession()
{
    if (m_counted)
        m_state->connections.ReleaseUnproven(SourceOf(m_peer));
    m_state->connections.Remove(m_entry);
}

void HttpSession::Start()
{
    m_state->connections.Bind(m_entry, weak_from_this(), m_progress);
    beast::error_code ignored;
    // Answers go out in one piece anyway; Nagle would only hold back the last segment.
    m_stream.socket().set_option(tcp::no_delay(true), ignored);
    // Reads after a request's first byte take what has arrived without waiting (OnFirstByte).
    m_stream.socket().non_blocking(true, ignored);
    net::dispatch(m_stream.get_executor(), [self = shared_from_this()] {
        if (!self->m_proxied)
            return self->ReadHeader();
        // The PROXY header within one header deadline however it trickles; the request behind it gets its own.
        self->m_headerUntil = std::chrono::steady_clock::now() + self->m_state->settings.headerTimeout;
        self->ExpireAt(self->m_headerUntil, self->m_state->settings.headerTimeout);
        self->ReadProxyHeader();
    });
}

void HttpSession::Prove()
{
    if (m_progress.proven.exchange(true) || !m_counted)
        return;
    m_counted = false;
    m_state->connections.ReleaseUnproven(SourceOf(m_peer));
}

void HttpSession::ReadProxyHeader()
{
    const ProxyHeader header =
        ParseProxyHeader(std::string_view(static_cast<const char*>(m_buffer.data().data()), m_buffer.size()));
    switch (header.status) {
    case ProxyHeader::Status::NeedMore: break;
    case ProxyHeader::Status::Invalid: return Close();        // the balancer's bytes, not a client's: nobody to answer
    case ProxyHeader::Status::Absent: return OnProxyHeader(); // the balancer's own request, a health check
    case ProxyHeader::Status::Done:
        m_buffer.consume(header.length);
        if (header.source)
            m_peer = Unmapped(*header.source);
        return OnProxyHeader();
    }
    // What comes after the header stays in the buffer, the request's first bytes.
    m_stream.async_read_some(m_buffer.prepare(kHeaderPiece),
                             [self = shared_from_this()](beast::error_code error, size_t bytes) {
                                 self->m_buffer.commit(bytes);
                                 self->m_state->bytesRead += bytes;
                                 if (error)
                                     return self->Close();
                                 self->ReadProxyHeader();
                             });
}

void HttpSession::OnProxyHeader()
{
    m_proxied = false;
    if (m_state->stopping)
        return Close();
    if (!m_state->connections.AdmitUnproven(SourceOf(m_peer), m_state->settings.maxUnprovenPerAddress)) {
        m_state->RefuseUnproven(SourceOf(m_peer));
        return Close();
    }
    m_counted = true;
    ReadHeader();
}

void HttpSession::Evict(const ConnectionTable::Taken& taken)
{
    if (m_state->notice) {
        const std::int64_t now = SteadyTicks();
        const EvictionPolicy::Reading& r = taken.reading;
        std::string why;
        switch (taken.reason) {
        case EvictionPolicy::Reason::Unproven: why = "it had proven nothing in " + Seconds(now - r.openedAt); break;
        case EvictionPolicy::Reason::Idle: why = "idle for " + Seconds(now - r.idleSince); break;
        case EvictionPolicy::Reason::BehindPace:
            why = "behind the pace every body keeps: " + std::to_string(r.requestBytes) + " bytes in " +
                  Seconds(now - r.requestSince);
            break;
        }
        m_state->notice("connection from " + m_peer.to_string() + " closed for a new one: " + why);
    }
    Close();
}

std::string_view HttpSession::Target() const
{
    const std::string_view target(Message().target().data(), Message().target().size());
    if (target.empty() || target.front() == '/')
        return target;
    // Only http and https name this server; any other form stays as sent (and finds no route).
    const size_t scheme = target.find("://");
    if (scheme == std::string_view::npos)
        return target;
    const beast::string_view name(target.data(), scheme);
    if (!beast::iequals(name, "http") && !beast::iequals(name, "https"))
        return target;
    const size_t path = target.find_first_of("/?", scheme + 3);
    if (path == std::string_view::npos)
        return "/";
    return target.substr(path); // "http://h?q" has an empty path, which no route takes
}

std::string_view HttpSession::Path() const
{
    const std::string_view target = Target();
    return target.substr(0, target.find('?'));
}

std::string_view HttpSession::Query() const
{
    const std::string_view target = Target();
    const size_t mark = target.find('?');
    return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

void HttpSession::Expire(std::chrono::steady_clock::duration timeout)
{
    ExpireAt(std::chrono::steady_clock::now() + timeout, timeout);
}

void HttpSession::ExpireAt(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::duration span)
{
    // Re-arming costs a timer update per read and write: a deadline later than the one set by
    // less than a tenth of its span keeps that one, which ends a peer sooner by at most as much.
    if (m_expiry != std::chrono::steady_clock::time_point() && deadline >= m_expiry && deadline - m_expiry < span / 10)
        return;
    m_stream.expires_at(deadline);
    m_expiry = deadline;
}

void HttpSession::QuickAck()
{
#ifdef TCP_QUICKACK
    // Linux turns quick ACKs off again by itself, so this holds until the next read only.
    const int on = 1;
    ::setsockopt(m_stream.socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
}

void HttpSession::ReadHeader()
{
    m_bodyRead = 0;
    m_bodyTooLarge = false;
    m_continued = false;
    m_running = false;
    m_bodyUntil = std::chrono::steady_clock::time_point::max();
    m_progress.requestBytes = 0;
    m_progress.requestSince = SteadyTicks();
    m_progress.idleSince = m_buffer.size() == 0 ? SteadyTicks() : 0;
    if (m_buffer.size() == 0)
        return AwaitRequest();
    m_headerUntil = std::chrono::steady_clock::now() + HeaderTime();
    ExpireAt(m_headerUntil, m_state->settings.headerTimeout);
    m_parser = std::make_unique<RequestParser>(m_state->settings.limits);
    ContinueHeader();
}

void HttpSession::AwaitRequest()
{
    // An idle connection holds no buffer and no parser: a thousand of them would keep a touched page of each.
    m_parser.reset();
    m_buffer.shrink_to_fit();
    std::vector<char>().swap(m_body);
    m_file.Release();
    // Nor a timer wait: the front end's sweep closes it past the deadline, which the header's reads keep.
    m_headerUntil = std::chrono::steady_clock::now() + HeaderTime();
    m_stream.expires_never();
    m_expiry = {};
    m_awaiting = true;
    struct OnFirstByte {
        std::shared_ptr<HttpSession> self;
        using allocator_type = FreshAllocator<void>;
        allocator_type get_allocator() const { return {}; }
        void operator()(beast::error_code error, size_t bytes) const { self->OnFirstByte(error, bytes); }
    };
    m_stream.socket().async_read_some(net::buffer(&m_firstByte, 1), OnFirstByte{shared_from_this()});
}

std::chrono::steady_clock::duration HttpSession::HeaderTime() const
{
    const std::chrono::steady_clock::duration time = m_state->settings.headerTimeout;
    return m_state->stopping ? std::min<std::chrono::steady_clock::duration>(time, kLastCall) : time;
}

void HttpSession::ExpireIdle()
{
    if (std::chrono::steady_clock::now() < m_headerUntil || m_running || m_lingering)
        return;
    if (m_awaiting)
        return m_state->stopping ? EndIdle() : Close();
    // A header under way when the stop began keeps its own deadline's read: its last call ends it.
    if (m_state->stopping && m_parser && !m_parser->HeaderDone())
        Close();
}

void HttpSession::EndIdle()
{
    beast::error_code ignored;
    if (m_stream.socket().available(ignored) > 0)
        return;                        // a request came: the first byte's read completes next
    m_stream.socket().cancel(ignored); // OnFirstByte closes
}

void HttpSession::OnFirstByte(beast::error_code error, size_t bytes)
{
    m_awaiting = false;
    if (error == net::error::operation_aborted && m_state->stopping) {
        // Ended by EndIdle: a request may have come since, which is answered all the same.
        beast::error_code nothing;
        bytes = m_stream.socket().read_some(net::buffer(&m_firstByte, 1), nothing);
        if (bytes == 0)
            return Linger(kIdleLinger);
        error = {};
    }
    m_parser = std::make_unique<RequestParser>(m_state->settings.limits);
    if (error || bytes == 0)
        return OnHeader(error ? error : beast::error_code(net::error::eof));
    ExpireAt(m_headerUntil, m_state->settings.headerTimeout);
    const auto room = m_buffer.prepare(kHeaderPiece);
    char* const at = static_cast<char*>(room.data());
    at[0] = m_firstByte;
    // What came with it is taken at once (the socket does not block): another trip through the
    // reactor would cost a round and a deadline timer per request. A failure shows on the next read.
    beast::error_code ignored;
    const size_t got = 1 + m_stream.socket().read_some(net::buffer(at + 1, room.size() - 1), ignored);
    m_buffer.commit(got);
    m_state->bytesRead += got;
    m_progress.requestBytes += got;
    ContinueHeader();
}

void HttpSession::ContinueHeader()
{
    m_parser->Parse(m_buffer, nullptr, 0);
    if (m_parser->Refusal() != 0 || m_parser->HeaderDone() || !m_parser->NeedsMore(m_buffer))
        return OnHeader({});
    ReadMore([self = shared_from_this()](beast::error_code error) {
        if (error)
            return self->OnHeader(error);
        self->ContinueHeader();
    });
}

template <typename Done>
void HttpSession::ReadMore(Done done)
{
    // Header reads double the buffer, from kHeaderPiece; body reads take the body's piece.
    const size_t piece =
        m_parser->HeaderDone() ? kBodyPiece : std::max(kHeaderPiece, 2 * m_buffer.size()) - m_buffer.size();
    const size_t room = std::min(RequestParser::ReadRoom(m_buffer), piece);
    m_stream.async_read_some(m_buffer.prepare(room), [self = shared_from_this(), done = std::move(done)](
                                                         beast::error_code error, size_t bytes) mutable {
        self->m_buffer.commit(bytes);
        self->m_state->bytesRead += bytes;
        self->m_progress.requestBytes += bytes;
        if (self->m_parser->HeaderDone())
            self->QuickAck();
        done(error);
    });
}

void HttpSession::OnHeader(beast::error_code error)
{
    m_progress.idleSince = 0;
    m_started = std::chrono::steady_clock::now();
    m_method = "-";
    m_status = 0;
    const unsigned refusal = m_parser->Refusal();
    if (refusal != 0)
        return Refuse(refusal);
    if (error || !m_parser->HeaderDone())
        return Close(); // gone or too slow: nobody to answer
    const auto& header = m_parser->Message();
    m_method = std::string(header.method_string());
    // A declared length past the limit: the header is whole, the handler decides what to answer.
    m_bodyTooLarge = m_parser->BodyTooLarge();
    m_running = true;
    if (m_state->stopping)
        return Unavailable();
    // A client that sends its body in a segment of its own waits for the header's ACK first. A
    // body already read whole with its header waits for nothing; the ACK would be a segment each way.
    const std::optional<std::uint64_t> bodyLeft = m_parser->ContentLength(); // what is not yet parsed
    if (BodyPending() && !(bodyLeft && *bodyLeft <= m_buffer.size()))
        QuickAck();
    Guarded([this] {
        if (std::optional<Answer> answer = m_state->handler(shared_from_this()))
            Respond(std::move(*answer));
    });
}

template <typename Fn>
void HttpSession::Guarded(Fn&& fn)
{
    try {
        fn();
    } catch (const std::exception& exception) {
        Fault(exception.what());
    } catch (...) {
        Fault("an exception of unknown type");
    }
}

void HttpSession::Fault(const char* what)
{
    if (m_state->fault)
        m_state->fault(m_method, m_method == "-" || !m_parser ? std::string_view("-") : Path(), what);
    Close();
}

std::chrono::steady_clock::time_point HttpSession::BodyDeadline() const
{
    const FrontEndSettings& settings = m_state->settings;
    auto deadline = std::min(std::chrono::steady_clock::now() + settings.bodyStallTimeout, m_bodyUntil);
    // Each byte buys 1/rate s beyond the grace time, as production servers pace a body.
    if (settings.minBodyRate > 0) {
        const auto paced = m_started + settings.bodyGrace +
                           std::chrono::microseconds(m_progress.requestBytes.load() * 1000000 / settings.minBodyRate);
        deadline = std::min(deadline, std::chrono::time_point_cast<std::chrono::steady_clock::duration>(paced));
    }
    return deadline;
}

void HttpSession::FailBody()
{
    const unsigned refusal = m_parser->Refusal();
    if (refusal != 0)
        return Refuse(refusal);
    Close();
}

void HttpSession::Refuse(unsigned status)
{
    m_running = true;
    Respond(MakeAnswer(status, "application/xml", m_state->refusal(status), true));
}

void HttpSession::Unavailable()
{
    // Never served, so that the stop stays bounded: the client tries again, elsewhere.
    Answer answer = MakeAnswer(503, "application/xml", m_state->refusal(503), true);
    answer.response.set(http::field::retry_after, "1");
    Respond(std::move(answer));
}

void HttpSession::ReadBodySome(std::function<void(beast::error_code, std::string_view)> done)
{
    if (m_bodyTooLarge || m_parser->Done() || m_parser->Refusal() != 0) {
        const beast::error_code error = m_bodyTooLarge             ? beast::error_code(http::error::body_limit)
                                        : m_parser->Refusal() != 0 ? beast::error_code(http::error::bad_chunk)
                                                                   : beast::error_code();
        net::post(m_stream.get_executor(), [self = shared_from_this(), done = std::move(done), error]() mutable {
            self->Guarded([&] { done(error, {}); });
        });
        return;
    }
    // A client waiting for leave to send its body gets it once the body is read, never before.
    if (!m_continued && m_parser->Message().version() == 11) {
        m_continued = true;
        const auto expect = m_parser->Message().find(http::field::expect);
        if (expect != m_parser->Message().end() && beast::iequals(expect->value(), "100-continue")) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            Expire(m_state->settings.bodyStallTimeout);
            net::async_write(
                m_stream, net::buffer(kContinue, sizeof kContinue - 1),
                [self = shared_from_this(), done = std::move(done)](beast::error_code error, size_t) mutable {
                    if (error)
                        return self->Guarded([&] { done(error, {}); });
                    self->ReadBodySome(std::move(done));
                });
            return;
        }
    }
    // No longer than the body: a small JSON body does not clear 64 KiB on every request.
    const size_t piece =
        static_cast<size_t>(std::clamp<std::uint64_t>(m_parser->ContentLength().value_or(kBodyPiece), 1, kBodyPiece));
    if (m_body.size() < piece)
        m_body.resize(piece);
    // What arrived already is parsed at once; only a read needs a trip through the reactor.
    const size_t got = m_parser->Parse(m_buffer, m_body.data(), m_body.size());
    m_bodyTooLarge = m_parser->BodyTooLarge();
    beast::error_code error;
    if (got == 0 && m_bodyTooLarge)
        error = http::error::body_limit;
    else if (got == 0 && !m_parser->Done() && !m_parser->NeedsMore(m_buffer))
        error = http::error::bad_chunk; // refused: FailBody answers why
    if (got > 0 || error || m_parser->Done()) {
        m_bodyRead += got;
        return Guarded([&] { done(error, std::string_view(m_body.data(), got)); });
    }
    ExpireAt(BodyDeadline(), m_state->settings.bodyStallTimeout);
    ReadMore([self = shared_from_this(), done = std::move(done)](beast::error_code error) mutable {
        if (error)
            return self->Guarded([&] { done(error, {}); });
        self->ReadBodySome(std::move(done));
    });
}

void HttpSession::ReadBody(size_t limit, std::function<Answer(bool, std::string)> answer)
{
    struct Reader {
        std::shared_ptr<HttpSession> session;
        size_t limit;
        std::function<Answer(bool, std::string)> answer;
        std::string body;

        void Next()
        {
            auto self = std::make_shared<Reader>(std::move(*this));
            self->session->ReadBodySome([self](beast::error_code error, std::string_view piece) {
                if (error)
                    return self->session->FailBody();
                if (self->body.size() + piece.size() > self->limit)
                    return self->session->Respond(self->answer(true, {}));
                self->body.append(piece.data(), piece.size());
                if (piece.empty() || !self->session->BodyPending())
                    return self->session->Respond(self->answer(false, std::move(self->body)));
                self->Next();
            });
        }
    };
    const auto declared = m_parser->ContentLength();
    if (declared && *declared > limit)
        return Respond(answer(true, {}));
    Reader{shared_from_this(), limit, std::move(answer), {}}.Next();
}

void HttpSession::Respond(Answer answer)
{
    http::response<http::string_body>& response = answer.response;
    m_status = response.result_int();
    m_keepAlive = !answer.close && m_parser->Done() && m_parser->Message().keep_alive() && !m_state->draining;
    // An HTTP/1.0 client needs to be told the connection stays open.
    response.version(m_parser->Message().version() == 10 ? 10 : 11);
    response.keep_alive(m_keepAlive);
    response.prepare_payload();
    if (m_parser->Message().method() == http::verb::head)
        response.body().clear(); // the length stays the one a GET would have
    m_answer.emplace(std::move(response));
    Expire(m_state->settings.bodyStallTimeout);
    http::async_write(m_stream, *m_answer, [self = shared_from_this()](beast::error_code error, size_t) {
        self->m_answer.reset();
        self->OnAnswered(error);
    });
}

void HttpSession::AnswerFile(http::response<http::empty_body> header, int fd, std::uint64_t offset,
                             std::uint64_t length)
{
    m_status = header.result_int();
    m_keepAlive = m_parser->Done() && m_parser->Message().keep_alive() && !m_state->draining;
    header.version(m_parser->Message().version() == 10 ? 10 : 11);
    header.keep_alive(m_keepAlive);
    m_file.Open(std::move(header), fd, offset, length, m_parser->Message().method() != http::verb::head);
    m_fileSent = 0;
    m_fileStarted = std::chrono::steady_clock::now();
#ifdef TCP_NOTSENT_LOWAT
    if (m_file.BodyLength() > static_cast<std::uint64_t>(kFileUnsentBytes)) {
        const int unsent = kFileUnsentBytes;
        ::setsockopt(m_stream.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    }
#endif
    Expire(m_state->settings.bodyStallTimeout);
    http::async_write_header(m_stream, m_file.Header(), [self = shared_from_this()](beast::error_code error, size_t) {
        if (error)
            return self->OnAnswered(error);
        self->WriteFileChunk();
    });
}

std::chrono::steady_clock::time_point HttpSession::AnswerDeadline() const
{
    const FrontEndSettings& settings = m_state->settings;
    auto deadline = std::chrono::steady_clock::now() + settings.bodyStallTimeout;
    // The upload's pace: each byte the reader takes buys 1/rate s beyond the grace time, so the
    // whole answer is bounded by its length, whatever the reader's pace.
    if (settings.minAnswerRate > 0) {
        const auto paced = m_fileStarted + settings.answerGrace +
                           std::chrono::microseconds(m_fileSent * 1000000 / settings.minAnswerRate);
        deadline = std::min(deadline, std::chrono::time_point_cast<std::chrono::steady_clock::duration>(paced));
    }
    return deadline;
}

void HttpSession::WriteFileChunk()
{
    if (m_file.Done()) {
        m_file.Finish();
        return OnAnswered({});
    }
    const std::optional<net::const_buffer> chunk = m_file.NextChunk();
    if (!chunk)
        return OnAnswered(net::error::broken_pipe); // the length is promised already: only a cut can tell the client
    m_filePiece = *chunk;
    WriteFilePiece();
}

void HttpSession::WriteFilePiece()
{
    if (m_filePiece.size() == 0)
        return WriteFileChunk();
    // A piece at a time, as the socket takes it: a whole chunk's write under one deadline would
    // ask a pace of the reader the chunk's size sets, not the rule's.
    ExpireAt(AnswerDeadline(), m_state->settings.bodyStallTimeout);
    m_stream.async_write_some(m_filePiece, [self = shared_from_this()](beast::error_code error, size_t bytes) {
        self->m_filePiece += bytes;
        self->m_fileSent += bytes;
        // A download moving fast is progress too, never the first to make room.
        self->m_progress.requestBytes += bytes;
        if (error)
            return self->OnAnswered(error);
        self->WriteFilePiece();
    });
}

void HttpSession::OnAnswered(beast::error_code error)
{
    if (m_state->logger) {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_started).count();
        const std::string_view path = m_method == "-" ? std::string_view("-") : Path();
        std::optional<CutAnswer> cut;
        if (m_file.Active() && m_fileSent < m_file.BodyLength())
            cut = CutAnswer{m_fileSent, m_file.BodyLength()};
        m_state->logger(m_method, path, m_status, ms, cut);
    }
    m_running = false;
    m_file.Finish();
    if (error)
        return Close();
    if (!m_keepAlive)
        return Linger(kLingerTime);
    ReadHeader();
}

void HttpSession::Linger(std::chrono::steady_clock::duration time)
{
    m_lingering = true;
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (m_parser && m_parser->Done())
        return Close();
    // Closing with unread bytes would reset the connection and could destroy the answer before it is
    // read; an idle connection (no parser) may have a request crossing its close.
    struct Drain {
        std::shared_ptr<HttpSession> session;
        std::shared_ptr<std::vector<char>> scratch;
        size_t left;
        void operator()(beast::error_code error, size_t bytes)
        {
            left -= std::min(left, bytes);
            if (error || left == 0)
                return session->Close();
            session->m_stream.async_read_some(net::buffer(*scratch), std::move(*this));
        }
    };
    m_buffer.clear();
    Expire(time);
    auto scratch = std::make_shared<std::vector<char>>(16 * 1024);
    m_stream.async_read_some(net::buffer(*scratch), Drain{shared_from_this(), scratch, kLingerBytes});
}

void HttpSession::Close()
{
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.close();
}

void HttpSession::Post(std::function<void()> fn)
{
    net::post(m_stream.get_executor(), [self = shared_from_this(), fn = std::move(fn)] { self->Guarded(fn); });
}

void HttpSession::RespondLater(std::function<Answer()> answer)
{
    net::post(m_stream.get_executor(), [self = shared_from_this(), answer = std::move(answer)] {
        self->Guarded([&] { self->Respond(answer()); });
    });
}

void HttpSession::Stopping()
{
    // A connection with nothing under way gets its last call; the sweep ends it.
    if (!m_running && !m_lingering)
        m_headerUntil = std::min(m_headerUntil, std::chrono::steady_clock::now() + kLastCall);
}

HttpFrontEnd::HttpFrontEnd(std::vector<net::io_context*> contexts, FrontEndSettings settings, RequestHandler handler,
                           RequestLogger logger, RefusalBody refusal, FaultLogger fault, NoticeLogger notice)
    : m_contexts(std::move(contexts)), m_state(std::make_shared<FrontEndState>())
{
    m_state->settings = std::move(settings);
    m_state->handler = std::move(handler);
    m_state->logger = std::move(logger);
    m_state->refusal = std::move(refusal);
    m_state->fault = std::move(fault);
    m_state->notice = std::move(notice);
}

HttpFrontEnd::~HttpFrontEnd() = default;

bool HttpFrontEnd::Listen(const std::string& address, int port, std::string* error)
{
    beast::error_code ec;
    std::string host = address;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const auto ip = host.empty() ? net::ip::address_v4::any() : net::ip::make_address(host, ec);
    if (ec) {
        *error = "cannot listen on " + address + ": " + ec.message();
        return false;
    }
    tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    auto fail = [&](const beast::error_code& why) {
        *error = "cannot listen on " + address + ':' + std::to_string(endpoint.port()) + ": " + why.message();
        m_listeners.clear();
        return false;
    };
    // Once bound with SO_REUSEPORT, the port would be shared with any later socket of this user that asks for it
    // alike (a second service started by mistake): a plain bind first says whether it is taken, and picks the
    // port when none is asked for.
    {
        tcp::acceptor probe(*m_contexts.front());
        probe.open(endpoint.protocol(), ec);
        if (!ec)
            probe.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec)
            probe.bind(endpoint, ec);
        if (ec)
            return fail(ec);
        endpoint.port(probe.local_endpoint().port());
    }
    for (net::io_context* context : m_contexts) {
        auto listener = std::make_unique<Listener>(*context);
        tcp::acceptor& acceptor = listener->acceptor;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec)
            acceptor.set_option(net::socket_base::reuse_address(true), ec);
        const int on = 1;
        if (!ec && ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
            ec.assign(errno, boost::system::system_category());
        if (!ec)
            acceptor.bind(endpoint, ec);
        // A short backlog makes a burst of connects wait for SYN retransmits.
        if (!ec)
            acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec)
            return fail(ec);
        m_listeners.push_back(std::move(listener));
    }
    m_port = endpoint.port();
    for (const auto& listener : m_listeners)
        net::dispatch(listener->acceptor.get_executor(), [this, &listener = *listener] { Accept(listener); });
    m_sweep = std::make_unique<net::steady_timer>(*m_contexts.front());
    m_sweeping = true;
    net::dispatch(m_sweep->get_executor(), [this] { Sweep(); });
    return true;
}

void HttpFrontEnd::Sweep()
{
    // Late by at most a tenth of the deadline, the slack ExpireAt allows too; a second at the most.
    const auto period = m_state->stopping ? kStopSweep
                                          : std::clamp<std::chrono::milliseconds>(m_state->settings.headerTimeout / 10,
                                                                                  std::chrono::milliseconds(10),
                                                                                  std::chrono::seconds(1));
    m_sweep->expires_after(period);
    m_sweep->async_wait([this](beast::error_code error) {
        if (error || !m_sweeping)
            return;
        // During a stop every idle connection is looked at: each knows when its last call ends.
        const std::int64_t due = m_state->stopping
                                     ? SteadyTicks()
                                     : SteadyTicks() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           m_state->settings.headerTimeout)
                                                           .count();
        for (const auto& session : m_state->connections.All()) {
            const std::int64_t idle = session->m_progress.idleSince.load();
            if (idle != 0 && idle <= due)
                session->Post([session] { session->ExpireIdle(); });
        }
        LogRefusals();
        Sweep();
    });
}

void HttpFrontEnd::Accept(Listener& listener)
{
    listener.acceptor.async_accept([this, &listener](beast::error_code error, tcp::socket socket) {
        if (error == net::error::operation_aborted || !listener.acceptor.is_open())
            return;
        if (!error)
            Admit(std::move(socket));
        if (!error)
            return Accept(listener);
        // Out of descriptors or memory: accepting again at once would only spin.
        listener.retry.expires_after(std::chrono::milliseconds(100));
        listener.retry.async_wait([this, &listener](beast::error_code waited) {
            if (!waited && listener.acceptor.is_open())
                Accept(listener);
        });
    });
}

void HttpFrontEnd::Admit(tcp::socket socket)
{
    beast::error_code gone;
    const tcp::endpoint remote = socket.remote_endpoint(gone);
    if (gone)
        return;
    const net::ip::address peer = Unmapped(remote.address());
    const std::vector<net::ip::address>& balancers = m_state->settings.proxyPeers;
    const bool proxied = std::find(balancers.begin(), balancers.end(), peer) != balancers.end();
    // A balancer's connection counts for the client its PROXY header names, once it is read.
    const bool counted = !proxied;
    if (counted && !m_state->connections.AdmitUnproven(SourceOf(peer), m_state->settings.maxUnprovenPerAddress)) {
        m_state->RefuseUnproven(SourceOf(peer));
        return; // closed here, at once: nobody waits on our side
    }
    if (OpenConnections() >= m_state->settings.maxConnections) {
        std::optional<ConnectionTable::Taken> taken = m_state->connections.TakeForNewConnection(m_state->Pace());
        if (!taken) {
            // Every slot holds a proven request keeping its pace: the newcomer is the one turned away.
            ++m_state->refusedFull;
            if (m_state->settings.metrics)
                m_state->settings.metrics->CountRefusedFull();
            if (counted)
                m_state->connections.ReleaseUnproven(SourceOf(peer));
            return;
        }
        if (m_state->settings.metrics)
            m_state->settings.metrics->CountEvicted();
        const std::shared_ptr<HttpSession> session = taken->session;
        session->Post([session, taken = std::move(*taken)] { session->Evict(taken); });
    }
    std::make_shared<HttpSession>(std::move(socket), m_state, peer, counted, proxied)->Start();
}

void HttpFrontEnd::Drain() { m_state->draining = true; }

namespace {

// The kernel drops a SYN the listener's filter refuses; the client's retry later finds the port
// closed. Handshakes under way (their final ACK) and the connections made go on as before.
void RefuseHandshakes(tcp::acceptor& acceptor)
{
    static sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),          // the TCP flags
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x12),       // SYN and ACK
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x02, 0, 1), // a SYN alone
        BPF_STMT(BPF_RET | BPF_K, 0),                    // dropped
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),           // anything else kept whole
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    // Without it (an old kernel) a connection made as the listener closes is reset, as it would be anyway.
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

} // namespace

void HttpFrontEnd::LogRefusals()
{
    const auto now = std::chrono::steady_clock::now();
    if (!m_state->notice || now - m_refusalsLogged < std::chrono::seconds(1))
        return;
    const std::uint64_t full = m_state->refusedFull.exchange(0);
    const std::uint64_t unproven = m_state->refusedUnproven.exchange(0);
    if (full + unproven == 0)
        return;
    m_refusalsLogged = now;
    const std::optional<net::ip::address> last = m_state->TakeLastRefused();
    m_state->notice("refused " + std::to_string(full + unproven) + " new connections since the last such line: " +
                    std::to_string(full) + " with every place held by a proven request keeping its pace, " +
                    std::to_string(unproven) + " past their address's " +
                    std::to_string(m_state->settings.maxUnprovenPerAddress) + " connections that proved nothing" +
                    (unproven > 0 && last ? " (the last from " + last->to_string() + ')' : std::string()));
}

void HttpFrontEnd::BeginStop()
{
    m_state->draining = true;
    m_state->stopping = true;
    // Each listener on its own thread, as its accepts run there, and the sweep on its own.
    for (const auto& listener : m_listeners)
        RunThere(listener->acceptor.get_executor(), [&listener = *listener] { RefuseHandshakes(listener.acceptor); });
    for (const auto& session : m_state->connections.All())
        session->Post([session] { session->Stopping(); });
    if (m_sweep)
        RunThere(m_sweep->get_executor(), [this] { Sweep(); }); // at the stop's pace from now on
    std::this_thread::sleep_for(kHandshakeTime);
    for (const auto& listener : m_listeners) {
        RunThere(listener->acceptor.get_executor(), [this, &listener = *listener] {
            // What the kernel holds but the accepts have not taken yet, as closing would reset it.
            beast::error_code error;
            listener.acceptor.non_blocking(true, error);
            for (int taken = 0; !error && taken < kLastAccepts; ++taken) {
                tcp::socket socket = listener.acceptor.accept(error);
                if (!error)
                    Admit(std::move(socket));
            }
            listener.acceptor.close(error);
            listener.retry.cancel();
        });
    }
}

void HttpFrontEnd::CloseAll()
{
    if (m_sweep) {
        RunThere(m_sweep->get_executor(), [this] {
            m_sweeping = false;
            m_sweep->cancel();
        });
    }
    for (const auto& session : m_state->connections.All())
        session->Post([session] { session->Close(); });
}

size_t HttpFrontEnd::OpenConnections() const { return m_state->connections.Size(); }

size_t HttpFrontEnd::UnprovenConnections() const { return m_state->connections.Unproven(); }

std::uint64_t HttpFrontEnd::BytesRead() const { return m_state->bytesRead; }

} // namespace zentorq::storeservice
