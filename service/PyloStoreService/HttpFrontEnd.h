#pragma once

#include "PyloStoreService/Answer.h"
#include "PyloStoreService/ConnectionTable.h"
#include "PyloStoreService/CutAnswer.h"
#include "PyloStoreService/FileAnswer.h"
#include "PyloStoreService/RequestParser.h"
#include "PyloStoreService/ServiceMetrics.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentorq::storeservice {

namespace http = boost::beast::http;

struct FrontEndSettings {
    ParserLimits limits;
    std::chrono::milliseconds headerTimeout{10000};    // the whole header block, also the wait for the next request
    std::chrono::milliseconds bodyStallTimeout{10000}; // a body read or an answer write without progress
    // After the grace time a request must keep up this many bytes a second on average, or it ends.
    std::chrono::milliseconds bodyGrace{5000};
    std::uint64_t minBodyRate = 240;
    // A file's answer likewise: after answerGrace its reader must have taken minAnswerRate bytes a
    // second on average, or the answer is cut (a stall still ends it after bodyStallTimeout).
    std::chrono::milliseconds answerGrace{5000};
    std::uint64_t minAnswerRate = 1024;
    size_t maxConnections = 1024;
    // Connections from one source (SourceOf) that have proven nothing yet; 0: no limit.
    size_t maxUnprovenPerAddress = 64;
    // Balancers whose connections open with a PROXY header naming the client.
    std::vector<boost::asio::ip::address> proxyPeers;
    // Where connections closed for a new one and those refused are counted; it outlives the front end.
    ServiceMetrics* metrics = nullptr;
};

class HttpSession;
struct FrontEndState;

// Called on the session's thread with a complete request header. Returns the answer for the session to
// write; none when it comes later (ReadBody, RespondLater) or the handler writes its own (a streamed
// upload's, a file's).
using RequestHandler = std::function<std::optional<Answer>(const std::shared_ptr<HttpSession>&)>;
// method ("-" when unknown), path without query, status, milliseconds since the header arrived, and
// for a file's answer that did not go out whole, how much did
using RequestLogger = std::function<void(std::string_view method, std::string_view path, unsigned status, double ms,
                                         std::optional<CutAnswer> cut)>;
// The body of a refusal the front end answers on its own (bad request, header too large).
using RefusalBody = std::function<std::string(unsigned status)>;
// An exception that ended one connection: what was being served and what was thrown.
using FaultLogger = std::function<void(std::string_view method, std::string_view path, const char* what)>;
// A line of the front end's own: a connection closed to make room, connections refused.
using NoticeLogger = std::function<void(const std::string& line)>;

// One connection: reads requests one after another, each under deadlines and
// size limits, and writes the handler's answers.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;
    using Request = http::request<http::buffer_body>;

    // peer: the address it came from; counted: admitted already as one of its source's unproven
    // connections (else it is once its source is known); proxied: it opens with a PROXY header.
    HttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<FrontEndState> state,
                boost::asio::ip::address peer, bool counted, bool proxied);
    ~HttpSession();

    void Start();

    // The client has shown a token or a signature of ours: from now on this connection is the last
    // to be closed for a new one, and no longer counts against its address's limit.
    void Prove();

    // The request under way: from the handler's call until its answer is written (an idle session has none).
    const Request& Message() const { return m_parser->Message(); }
    // The target in origin form: an absolute-form one ("http://host/path?q",
    // which a server accepts, RFC 9112 3.2.2) without its scheme and authority.
    std::string_view Target() const;
    std::string_view Path() const;
    std::string_view Query() const; // after '?', empty without one
    bool BodyPending() const { return !m_parser->Done(); }
    // The body is longer than the front end's limit; reading it fails with body_limit.
    bool BodyTooLarge() const { return m_bodyTooLarge; }
    std::uint64_t BodyBytesRead() const { return m_bodyRead; }

    // The next piece of the body under the stall deadline; an empty piece without error once it is all read.
    void ReadBodySome(std::function<void(boost::beast::error_code, std::string_view)> done);
    // The whole body, then the answer built from it; tooLarge (and the rest unread) past limit.
    void ReadBody(size_t limit, std::function<Answer(bool tooLarge, std::string body)> answer);
    // The body reads after this end at when at the latest, whatever their pace.
    void LimitBodyUntil(std::chrono::steady_clock::time_point when) { m_bodyUntil = when; }
    // After a body read failed: a body that broke a framing rule is refused (and the connection
    // closed after the answer), anything else (gone, too slow) closes at once.
    void FailBody();

    // Writes the answer; the one place every answer but a file's is written. A body left unread ends
    // the connection after the answer, so it is never taken for a request.
    void Respond(Answer answer);
    // Builds the answer on the session's thread and writes it; what it throws ends this connection only.
    void RespondLater(std::function<Answer()> answer);
    // Streams length bytes of the open file fd from offset after the header (none for HEAD); takes fd.
    void AnswerFile(http::response<http::empty_body> header, int fd, std::uint64_t offset, std::uint64_t length);
    // Runs fn on the session's thread; what it throws ends this connection only.
    void Post(std::function<void()> fn);
    boost::asio::any_io_executor Executor() { return m_stream.get_executor(); }
    // Ends the connection without an answer.
    void Close();

private:
    friend class HttpFrontEnd;

    void ReadProxyHeader();
    void OnProxyHeader();
    void Evict(const ConnectionTable::Taken& taken);
    void ReadHeader();
    // For a request's header, and the wait for it: shorter once the stop began.
    std::chrono::steady_clock::duration HeaderTime() const;
    void AwaitRequest();
    void ExpireIdle();
    void EndIdle();
    void OnFirstByte(boost::beast::error_code error, size_t bytes);
    void ContinueHeader();
    template <typename Done>
    void ReadMore(Done done);
    void OnHeader(boost::beast::error_code error);
    std::chrono::steady_clock::time_point BodyDeadline() const;
    template <typename Fn>
    void Guarded(Fn&& fn);
    void Fault(const char* what);
    void Refuse(unsigned status);
    void Write();
    void WriteFileChunk();
    void WriteFilePiece();
    std::chrono::steady_clock::time_point AnswerDeadline() const;
    void OnAnswered(boost::beast::error_code error);
    void Linger(std::chrono::steady_clock::duration time);
    void QuickAck();
    void Expire(std::chrono::steady_clock::duration timeout);
    void ExpireAt(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::duration span);
    void Stopping();
    void Unavailable();

    boost::beast::tcp_stream m_stream;
    std::shared_ptr<FrontEndState> m_state;
    ConnectionTable::Entry m_entry;
    boost::asio::ip::address m_peer;                     // the client's, as a PROXY header names it
    bool m_counted = false;                              // among its source's unproven connections
    bool m_proxied = false;                              // its PROXY header is still to be read
    boost::beast::flat_buffer m_buffer;                  // given back while the connection is idle
    char m_firstByte = 0;                                // of the next request, read before the buffer is taken again
    bool m_awaiting = false;                             // that byte's read is pending
    std::chrono::steady_clock::time_point m_headerUntil; // the next request's header is whole by then
    std::unique_ptr<RequestParser> m_parser;             // none while idle
    std::vector<char> m_body;
    std::uint64_t m_bodyRead = 0;
    bool m_bodyTooLarge = false;
    bool m_continued = false;      // Expect: 100-continue looked at
    ConnectionProgress m_progress; // for choosing whom to close when full
    std::chrono::steady_clock::time_point m_bodyUntil = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point m_expiry; // the stream's deadline as last set
    bool m_running = false;                         // a request header arrived, its answer is not written yet
    bool m_lingering = false;                       // half-closed, reading what the peer still sends
    bool m_keepAlive = false;
    std::chrono::steady_clock::time_point m_started;
    std::string m_method;
    unsigned m_status = 0;
    std::optional<http::response<http::string_body>> m_answer; // in the session: no allocation an answer
    FileAnswer m_file;
    boost::asio::const_buffer m_filePiece; // of the chunk, not yet written
    std::uint64_t m_fileSent = 0;          // of the file's body, taken by the socket
    std::chrono::steady_clock::time_point m_fileStarted;
};

// Accepts connections and runs one session for each, up to a cap; when the
// cap is reached a connection makes room as EvictionPolicy chooses, or else the
// new one is refused, as is one past its address's share of unproven
// connections; refusals are counted in a line a second. Each context (one
// thread each) accepts on a listener of its own, all bound to one port with
// SO_REUSEPORT, so the kernel deals connections out and a connection is served
// by the thread that accepted it: its handlers never hop threads.
class HttpFrontEnd {
public:
    HttpFrontEnd(std::vector<boost::asio::io_context*> contexts, FrontEndSettings settings, RequestHandler handler,
                 RequestLogger logger, RefusalBody refusal, FaultLogger fault, NoticeLogger notice);
    ~HttpFrontEnd();
    HttpFrontEnd(const HttpFrontEnd&) = delete;
    HttpFrontEnd& operator=(const HttpFrontEnd&) = delete;

    bool Listen(const std::string& address, int port, std::string* error);
    int Port() const { return m_port; }

    // Every answer from now on closes its connection, so that clients move on to another instance.
    void Drain();
    // Stops accepting: new handshakes are refused, those under way are still accepted for a moment,
    // then the listeners close. Requests under way are answered and their connections closed after
    // it; a request read from now on is answered 503; an idle connection is closed once it has had
    // a short last call to show a request. Returns once the listeners are closed.
    void BeginStop();
    // Closes every connection at once.
    void CloseAll();
    size_t OpenConnections() const;
    // Those counted against their address's limit: proven nothing yet, their source known.
    size_t UnprovenConnections() const;
    std::uint64_t BytesRead() const;

private:
    struct Listener {
        explicit Listener(boost::asio::io_context& context) : acceptor(context), retry(context) {}
        boost::asio::ip::tcp::acceptor acceptor;
        boost::asio::steady_timer retry;
    };
    void Accept(Listener& listener);
    void Admit(boost::asio::ip::tcp::socket socket);
    void Sweep();
    void LogRefusals();

    std::vector<boost::asio::io_context*> m_contexts;
    std::shared_ptr<FrontEndState> m_state;
    std::vector<std::unique_ptr<Listener>> m_listeners; // one a context, in its order
    std::unique_ptr<boost::asio::steady_timer> m_sweep; // closes idle connections past their deadline
    bool m_sweeping = false;                            // on the sweep's thread: CloseAll ends it
    int m_port = 0;
    std::chrono::steady_clock::time_point m_refusalsLogged; // the sweep's thread only
};

} // namespace zentorq::storeservice
