// The ceiling for the store service under load: an asynchronous Boost.Beast
// server on a small thread pool that answers every request with one fixed,
// small JSON body, keep-alive (HTTP/1.0 keep-alive too, as ab -k speaks it)
// and TCP_NODELAY. It reads and discards request bodies, so the service's
// POST can be sent to it unchanged. Two threading models, the anchors of the
// service's: --contexts shared (one io_context run by all threads, a strand a
// connection) and --contexts per-thread (an io_context a thread, connections
// dealt out in turn).
//
//   zentorq-bench-bare-beast [--listen ADDR] [--port N] [--threads N] [--contexts shared|per-thread]
//
// Prints "zentorq-bench-bare-beast listening on http://ADDR:PORT" once it
// accepts; stops on SIGINT or SIGTERM.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// About the size of the service's object_key answer.
const std::string kBody = R"({"code":"success","message":"","data":"objects/0123456789abcdef0123456789abcdef"})";

// Bounds for what a peer may send; past them the connection is dropped.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;
constexpr auto kIdleLimit = std::chrono::seconds(30);

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket&& socket) : m_stream(std::move(socket)) {}

    void Start()
    {
        beast::error_code ignored;
        m_stream.socket().set_option(tcp::no_delay(true), ignored);
        Read();
    }

private:
    void Read()
    {
        m_parser.emplace();
        m_parser->header_limit(kHeaderLimit);
        m_parser->body_limit(kBodyLimit);
        m_stream.expires_after(kIdleLimit);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnRead(error); });
    }

    void OnRead(beast::error_code error)
    {
        if (error)
            return Close();
        const http::request<http::string_body>& request = m_parser->get();
        m_response.emplace(http::status::ok, request.version());
        m_response->set(http::field::content_type, "application/json");
        m_response->keep_alive(request.keep_alive());
        m_response->body() = kBody;
        m_response->prepare_payload();
        http::async_write(
            m_stream, *m_response,
            [self = shared_from_this()](beast::error_code writeError, std::size_t) { self->OnWrite(writeError); });
    }

    void OnWrite(beast::error_code error)
    {
        if (error || !m_response->keep_alive())
            return Close();
        Read();
    }

    void Close()
    {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    boost::optional<http::request_parser<http::string_body>> m_parser;
    boost::optional<http::response<http::string_body>> m_response;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(std::vector<std::unique_ptr<net::io_context>>& contexts, tcp::acceptor& acceptor)
        : m_contexts(contexts), m_acceptor(acceptor)
    {}

    void Accept()
    {
        // A context of its own needs no strand: its one thread runs the connection's handlers in turn.
        net::io_context& context = *m_contexts[m_next++ % m_contexts.size()];
        auto accepted = [self = shared_from_this()](beast::error_code error, tcp::socket socket) {
            if (!error)
                std::make_shared<Session>(std::move(socket))->Start();
            if (self->m_acceptor.is_open())
                self->Accept();
        };
        if (m_contexts.size() == 1)
            m_acceptor.async_accept(net::make_strand(context), std::move(accepted));
        else
            m_acceptor.async_accept(context, std::move(accepted));
    }

private:
    std::vector<std::unique_ptr<net::io_context>>& m_contexts;
    tcp::acceptor& m_acceptor;
    size_t m_next = 0;
};

int Usage()
{
    std::fprintf(stderr, "usage: zentorq-bench-bare-beast [--listen ADDR] [--port N] [--threads N] "
                         "[--contexts shared|per-thread]\n");
    return 2;
}

} // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a benchmark server that throws should end there
int main(int argc, char** argv)
{
    std::string address = "127.0.0.1";
    int port = 0;
    int threads = 4;
    bool perThread = false;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(argv[i], "--listen") && hasValue)
            address = argv[++i];
        else if (!std::strcmp(argv[i], "--port") && hasValue)
            port = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--threads") && hasValue)
            threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--contexts") && hasValue && !std::strcmp(argv[i + 1], "shared"))
            perThread = false, ++i;
        else if (!std::strcmp(argv[i], "--contexts") && hasValue && !std::strcmp(argv[i + 1], "per-thread"))
            perThread = true, ++i;
        else
            return Usage();
    }
    if (port < 0 || port > 65535 || threads < 1 || threads > 256)
        return Usage();

    std::vector<std::unique_ptr<net::io_context>> contexts;
    contexts.reserve(perThread ? size_t(threads) : 1);
    for (int i = 0; i < (perThread ? threads : 1); ++i)
        contexts.push_back(std::make_unique<net::io_context>(perThread ? 1 : threads));
    net::io_context& context = *contexts.front();
    beast::error_code error;
    const auto ip = net::ip::make_address(address, error);
    if (error)
        return Usage();
    tcp::acceptor acceptor(context);
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), error);
    if (!error)
        acceptor.set_option(net::socket_base::reuse_address(true), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(net::socket_base::max_listen_connections, error);
    if (error) {
        std::fprintf(stderr, "zentorq-bench-bare-beast: %s\n", error.message().c_str());
        return 1;
    }
    std::make_shared<Listener>(contexts, acceptor)->Accept();

    net::signal_set stop(context, SIGINT, SIGTERM);
    stop.async_wait([&](beast::error_code, int) {
        for (auto& each : contexts)
            each->stop();
    });
    // Keeps the other contexts' threads running while they have no connection.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
    work.reserve(contexts.size());
    for (auto& each : contexts)
        work.push_back(net::make_work_guard(*each));

    std::printf("zentorq-bench-bare-beast listening on http://%s:%u\n", address.c_str(),
                unsigned(acceptor.local_endpoint().port()));
    std::fflush(stdout);

    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i)
        pool.emplace_back([&contexts, i] { contexts[contexts.size() == 1 ? 0 : i]->run(); });
    context.run();
    for (std::thread& thread : pool)
        thread.join();
    return 0;
}
