/*
 * Asks an S3 storage by signed HEAD requests whether an object with a given MD5 is stored, or
 * whether the bucket itself answers. StartExchange first tries to answer without the network, from
 * a bad endpoint, the cache, a recent time-out or the limit on parallel requests. Otherwise an
 * Exchange resolves, connects, shakes hands if TLS is used, writes and reads, each step starting
 * the next, until Finish reports the result once. The exchanges share one ProbeState, which they
 * keep alive themselves; its cache is guarded by a mutex and its counters and times are atomic. An
 * object's 404 may lead to a second exchange that asks for the bucket.
 */
#include "PyloStoreService/S3ObjectProbe.h"

#include "PyloStoreService/RequestSignature.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <QDateTime>
#include <QUrl>

#include <atomic>
#include <map>
#include <mutex>

namespace zentorq::storeservice {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Past this many exchanges at once a probe is refused rather than queued: a
// slow storage must not pile up sockets without end.
constexpr int kMaxInFlight = 256;
// Bounds the memory for remembered objects; Remember makes room once this many are held.
constexpr size_t kMaxCacheEntries = 4096;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr size_t kMaxKeySize = 1024; // S3's own limit
// Longest piece of foreign text, in bytes, put into a result's detail, so a storage's answer
// cannot swell the messages.
constexpr int kMaxDetailValue = 80;

using Outcome = ProbeResult::Outcome;

struct Endpoint {
    bool tls = false;
    std::string host; // as resolved, without brackets
    std::string port;
    std::string hostHeader; // as sent and signed
    std::string pathPrefix; // before /bucket/key, encoded, without a trailing '/'
    std::string error;      // why the endpoint cannot be used; empty when it can
};

// Never throws on a bad text: the reason goes into error, and StartExchange then answers each
// probe with it.
Endpoint ParseEndpoint(const std::string& text)
{
    Endpoint endpoint;
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // Parts that could not be honoured, such as a query, a fragment or a user name, are refused
    // and not silently dropped.
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty() || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty()) {
        endpoint.error = "storage endpoint \"" + text + "\" is not of the form http(s)://host[:port][/path]";
        return endpoint;
    }
    endpoint.tls = scheme == QLatin1String("https");
    const int defaultPort = endpoint.tls ? 443 : 80;
    const int port = url.port(defaultPort);
    endpoint.host = url.host().toStdString();
    endpoint.port = std::to_string(port);
    // A colon inside the host means an IPv6 address, which needs brackets in a Host header but
    // none for the resolver.
    endpoint.hostHeader = endpoint.host.find(':') == std::string::npos ? endpoint.host : '[' + endpoint.host + ']';
    // The port is named only when it is not the scheme's own: https on 443 leaves it out, https on
    // 8443 adds ":8443". The header is signed, so its text matters to the storage's check.
    if (port != defaultPort)
        endpoint.hostHeader += ':' + endpoint.port;
    // A storage may live under a path, as this service's own does (/storage).
    endpoint.pathPrefix = url.path(QUrl::FullyEncoded).toStdString();
    // Start puts its own '/' before the bucket. "/storage/" becomes "/storage" and a bare "/"
    // becomes empty, so no double slash arises.
    while (!endpoint.pathPrefix.empty() && endpoint.pathPrefix.back() == '/')
        endpoint.pathPrefix.pop_back();
    return endpoint;
}

std::string Shortened(std::string text)
{
    if (text.size() > kMaxDetailValue)
        text = text.substr(0, kMaxDetailValue) + "...";
    return text;
}

// What every exchange of one probe shares.
struct ProbeState {
    // The settings parameter is moved from first, so everything after it reads this->settings.
    ProbeState(net::any_io_executor executor, S3ObjectProbeSettings settings)
        : executor(std::move(executor)), settings(std::move(settings)), endpoint(ParseEndpoint(this->settings.endpoint))
    {
        credentials.bucket = this->settings.bucket.c_str();
        credentials.accessKeyId = this->settings.accessKeyId;
        credentials.secretKey = this->settings.secretKey;
        credentials.region = this->settings.region;
        // A context exists only for a usable https endpoint, and StartExchange picks the stream
        // type by it.
        if (endpoint.tls && endpoint.error.empty()) {
            tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
            boost::system::error_code ec;
            // A failure here is kept as the endpoint's error, so no exchange starts that could not
            // verify a certificate.
            tls->set_default_verify_paths(ec);
            if (ec)
                endpoint.error = "cannot load the system's CA certificates: " + ec.message();
            tls->set_verify_mode(net::ssl::verify_peer);
        }
    }

    // True only for an entry that has not expired and holds this very MD5. Another MD5 under the
    // same key is a miss, and the storage is asked.
    bool Cached(const std::string& key, const QByteArray& md5)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = cache.find(key);
        if (it == cache.end())
            return false;
        if (it->second.until <= std::chrono::steady_clock::now()) {
            cache.erase(it);
            return false;
        }
        return it->second.md5 == md5;
    }

    void Remember(const std::string& key, const QByteArray& md5)
    {
        // A zero or negative duration turns the cache off.
        if (settings.positiveCache <= std::chrono::seconds::zero())
            return;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        // Replacing a known key needs no room. For a new one the expired entries go first; if none
        // had expired, the entry with the lowest key is dropped, which costs no more than another
        // request later.
        if (cache.size() >= kMaxCacheEntries && cache.count(key) == 0) {
            for (auto it = cache.begin(); it != cache.end();)
                it = it->second.until <= now ? cache.erase(it) : std::next(it);
            if (cache.size() >= kMaxCacheEntries)
                cache.erase(cache.begin());
        }
        cache[key] = CacheEntry{md5, now + settings.positiveCache};
    }

    // A 404 of an object means "not stored" only in a bucket that exists.
    bool BucketKnown() const { return std::chrono::steady_clock::now().time_since_epoch().count() < bucketUntil; }
    // With a positiveCache of zero the time is already over when it is next read, so each object's
    // 404 asks for the bucket again.
    void RememberBucket()
    {
        bucketUntil = (std::chrono::steady_clock::now() + settings.positiveCache).time_since_epoch().count();
    }

    struct CacheEntry {
        QByteArray md5;
        std::chrono::steady_clock::time_point until;
    };

    net::any_io_executor executor;
    // Must stay declared before endpoint, which the constructor parses from this member.
    S3ObjectProbeSettings settings;
    PolicyCheckSettings credentials;
    Endpoint endpoint;
    std::unique_ptr<net::ssl::context> tls;
    // Raised in StartExchange and lowered once per exchange in Finish.
    std::atomic<int> inFlight{0};
    // Until when a storage that gave no answer within the time-out is not
    // asked again: a client retrying would otherwise wait that long each time.
    std::atomic<std::chrono::steady_clock::rep> quietUntil{0};
    std::atomic<std::chrono::steady_clock::rep> bucketUntil{0};
    // Guards cache only; the atomics are read and written without it.
    std::mutex mutex;
    std::map<std::string, CacheEntry> cache;
};

struct ProbeState;
// Starts one exchange for key (the bucket itself when empty); done once, on the executor.
void StartExchange(const std::shared_ptr<ProbeState>& state, const std::string& key, const QByteArray& md5,
                   std::function<void(ProbeResult)> done);

// One HEAD exchange over Stream (plain or TLS), on a strand of its own. The
// stream's expiry bounds connect, handshake, write and read; a timer bounds
// the whole, name resolution included, which no cancel can cut short.
template <typename Stream>
class Exchange : public std::enable_shared_from_this<Exchange<Stream>> {
public:
    // Passes on what Stream needs besides its executor: the TLS context for an ssl_stream, nothing
    // for a plain one. Resolver, timer and stream all get the strand, so their handlers never
    // overlap and m_finished needs no lock.
    template <typename... StreamArgs>
    Exchange(std::shared_ptr<ProbeState> impl, net::strand<net::any_io_executor> strand, std::string key,
             QByteArray md5, std::function<void(ProbeResult)> done, StreamArgs&&... streamArgs)
        : m_impl(std::move(impl)), m_resolver(strand), m_timer(strand),
          m_stream(strand, std::forward<StreamArgs>(streamArgs)...), m_key(std::move(key)), m_md5(std::move(md5)),
          m_done(std::move(done)), m_buffer(kHeaderLimit)
    {}

    void Start()
    {
        const Endpoint& endpoint = m_impl->endpoint;
        // One point in time for all steps, so a slow connect leaves less for the answer. The
        // minimum of 1 ms keeps a zero or negative setting from lying in the past.
        m_deadline =
            std::chrono::steady_clock::now() + std::max(m_impl->settings.timeout, std::chrono::milliseconds(1));
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            // SNI carries names only, never addresses.
            boost::system::error_code ec;
            // An error means that the host is a name and not an address, and only then is SNI set.
            net::ip::make_address(endpoint.host, ec);
            if (ec && !SSL_set_tlsext_host_name(m_stream.native_handle(), endpoint.host.c_str()))
                return Finish({Outcome::Unavailable, 0, "cannot set the TLS server name " + endpoint.host});
            // The context checks that the certificate's chain is trusted; this also ties the
            // certificate to the host asked for.
            m_stream.set_verify_callback(net::ssl::host_name_verification(endpoint.host));
        }

        // An empty key asks for the bucket itself.
        std::string target = endpoint.pathPrefix + '/' + SigV4Request::UriEncode(m_impl->settings.bucket, true);
        if (!m_key.empty())
            target += '/' + SigV4Request::UriEncode(m_key, false);
        // The same target string is signed and sent. With the prefix "/storage", bucket "b" and
        // key "a b/c" it is "/storage/b/a%20b/c".
        SignedRequest signedRequest{"HEAD", target, {{"Host", endpoint.hostHeader}}};
        SignRequest(signedRequest, m_impl->credentials, QDateTime::currentDateTimeUtc());
        m_request = {http::verb::head, target, 11};
        for (const auto& [name, value] : signedRequest.headers)
            m_request.set(name, value);
        // Added after signing, so the signature does not cover it.
        m_request.set(http::field::user_agent, "pylo-store-service");

        m_timer.expires_at(m_deadline);
        // Each handler holds a shared pointer to the exchange, which therefore lives until the
        // last one has run. Finish cancels this wait, and the handler then sees an error and does
        // nothing.
        m_timer.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
            if (!ec)
                self->Fail(beast::error::timeout, "");
        });
        m_resolver.async_resolve(
            endpoint.host, endpoint.port,
            [self = this->shared_from_this()](boost::system::error_code ec, tcp::resolver::results_type results) {
                self->OnResolved(ec, std::move(results));
            });
    }

private:
    void OnResolved(boost::system::error_code ec, tcp::resolver::results_type results)
    {
        // The timer may have ended the exchange while the name was being resolved; going on would
        // open a socket that nobody closes.
        if (m_finished)
            return;
        if (ec)
            return Fail(ec, "cannot resolve");
        // Stays in force for the handshake, write and read that follow, since it is a fixed time
        // and is not set again.
        beast::get_lowest_layer(m_stream).expires_at(m_deadline);
        beast::get_lowest_layer(m_stream).async_connect(
            results, [self = this->shared_from_this()](boost::system::error_code ec, const tcp::endpoint&) {
                if (ec)
                    return self->Fail(ec, "cannot connect to");
                self->OnConnected();
            });
    }

    void OnConnected()
    {
        if (m_finished)
            return;
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            Send();
        } else {
            m_stream.async_handshake(net::ssl::stream_base::client,
                                     [self = this->shared_from_this()](boost::system::error_code ec) {
                                         if (ec)
                                             return self->Fail(ec, "TLS handshake failed with");
                                         self->Send();
                                     });
        }
    }

    void Send()
    {
        if (m_finished)
            return;
        // The write refers to m_request until it completes, which is why the request is a member
        // and not a local.
        http::async_write(m_stream, m_request, [self = this->shared_from_this()](boost::system::error_code ec, size_t) {
            if (ec)
                return self->Fail(ec, "cannot send the request to");
            self->Receive();
        });
    }

    void Receive()
    {
        if (m_finished)
            return;
        m_parser.header_limit(kHeaderLimit);
        m_parser.skip(true); // the answer to a HEAD has no body, whatever Content-Length says
        http::async_read(m_stream, m_buffer, m_parser,
                         [self = this->shared_from_this()](boost::system::error_code ec, size_t) {
                             if (ec)
                                 return self->Fail(ec, ec == http::error::header_limit ? "answer headers too large from"
                                                                                       : "unreadable answer from");
                             self->OnAnswer();
                         });
    }

    void OnAnswer()
    {
        if (m_finished)
            return;
        const auto& response = m_parser.get();
        const int status = static_cast<int>(response.result_int());
        const std::string requestId = Shortened(std::string(response["x-amz-request-id"]));
        const std::string where = m_impl->settings.endpoint;
        // Tested before the kind of request is told apart: refused credentials say nothing about
        // whether the object is there, so the outcome is Unavailable and never NotStored.
        if (status == 403)
            return Finish({Outcome::Unavailable, status,
                           "the storage refused our credentials (403 from " + where + ", x-amz-request-id " +
                               (requestId.empty() ? "-" : requestId) + ')'});
        // The bucket's 200 has to return here, as there is no MD5 to compare. Statuses other than
        // 200, 403 and 404 fall through to the general refusal below.
        if (m_key.empty()) {
            if (status == 200) {
                m_impl->RememberBucket();
                return Finish({Outcome::Stored, status, "the bucket answers"});
            }
            if (status == 404)
                return Finish({Outcome::Unavailable, status,
                               "the storage has no bucket \"" + Shortened(m_impl->settings.bucket) + "\" at " + where});
        }
        // A 404 also comes from a missing bucket, so it counts as NotStored at once only if the
        // bucket answered recently.
        if (status == 404 && !m_key.empty())
            return m_impl->BucketKnown() ? Finish({Outcome::NotStored, status, "not found"}) : AskForTheBucket();
        if (status != 200)
            return Finish(
                {Outcome::Unavailable, status,
                 "storage answered " + std::to_string(status) + ' ' + Shortened(std::string(response.reason()))});
        std::string etag(response[http::field::etag]);
        // An ETag is sent in quotes. The length test keeps a lone quote from being taken as both
        // ends.
        if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
            etag = etag.substr(1, etag.size() - 2);
        // m_md5 was lower-cased in StartExchange, so only the ETag needs it here.
        if (QByteArray::fromStdString(etag).toLower() == m_md5) {
            // Only a match is remembered; an object that is missing now may be uploaded at any
            // moment.
            m_impl->Remember(m_key, m_md5);
            return Finish({Outcome::Stored, status, "ETag is the MD5"});
        }
        // A multipart ETag ("<hash>-<parts>") is no MD5 of the content; neither is any other.
        return Finish({Outcome::NotStored, status, "stored with ETag \"" + Shortened(etag) + "\", not the MD5"});
    }

    // The object is not found: "not stored" once the bucket answers, its failure otherwise.
    void AskForTheBucket()
    {
        // The callback is set aside and a no-op put in its place, so Finish can close this
        // exchange without reporting. Calling an empty std::function would throw.
        auto done = std::move(m_done);
        m_done = [](const ProbeResult&) {};
        Finish({Outcome::NotStored, 404, "not found"});
        // Comes after Finish, so this exchange's place in inFlight is free for the next one. The
        // second exchange has a full time-out of its own, so a probe can last about twice the
        // setting. It has no key and therefore never asks again.
        StartExchange(m_impl, std::string(), QByteArray(), [done = std::move(done)](ProbeResult bucket) {
            // A bucket that answers proves that the object is missing; any other outcome is passed
            // on as it is.
            done(bucket.outcome == Outcome::Stored ? ProbeResult{Outcome::NotStored, 404, "not found"}
                                                   : std::move(bucket));
        });
    }

    void Fail(boost::system::error_code ec, const char* what)
    {
        const Endpoint& endpoint = m_impl->endpoint;
        const std::string where = endpoint.host + ':' + endpoint.port;
        // Only a time-out starts the quiet period, which lasts as long as the time-out itself and
        // covers all keys. After other errors, such as a refused connection, the next probe tries
        // again at once.
        if (ec == beast::error::timeout) {
            m_impl->quietUntil =
                (std::chrono::steady_clock::now() + m_impl->settings.timeout).time_since_epoch().count();
            return Finish(
                {Outcome::Unavailable, 0,
                 "no answer from " + where + " within " + std::to_string(m_impl->settings.timeout.count()) + " ms"});
        }
        Finish({Outcome::Unavailable, 0, std::string(what) + ' ' + where + ": " + ec.message()});
    }

    void Finish(ProbeResult result)
    {
        if (m_finished)
            return;
        // Set before anything is cancelled, because the cancelled operations still call their
        // handlers with an error. Those end up in Fail and stop at the test above, so done runs
        // once and inFlight drops once.
        m_finished = true;
        m_timer.cancel();
        m_resolver.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(m_stream).socket().close(ignored);
        m_impl->inFlight.fetch_sub(1);
        // Moved to a local, so whatever the callback holds is released when this call returns,
        // even if late handlers keep the exchange alive.
        const auto done = std::move(m_done);
        done(std::move(result));
    }

    // Declared first and so destroyed last: a TLS stream uses the context that this state owns.
    std::shared_ptr<ProbeState> m_impl;
    tcp::resolver m_resolver;
    net::steady_timer m_timer;
    Stream m_stream;
    std::string m_key;
    QByteArray m_md5;
    std::function<void(ProbeResult)> m_done;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_finished = false; // done called; late handlers only clean up
    http::request<http::empty_body> m_request;
    beast::flat_buffer m_buffer;
    http::response_parser<http::empty_body> m_parser;
};

} // namespace

// Adds nothing to ProbeState; it lets the class's Impl be passed to StartExchange as a ProbeState.
struct S3ObjectProbe::Impl : ProbeState {
    using ProbeState::ProbeState;
};

S3ObjectProbe::S3ObjectProbe(boost::asio::any_io_executor executor, S3ObjectProbeSettings settings)
    : m_impl(std::make_shared<Impl>(std::move(executor), std::move(settings)))
{}

// Does not stop running exchanges. They hold the state themselves and still call done, so a
// callback must not rely on the probe being alive.
S3ObjectProbe::~S3ObjectProbe() = default;

void S3ObjectProbe::Probe(const std::string& key, const QByteArray& md5, std::function<void(ProbeResult)> done)
{
    // An empty key must be refused here, because StartExchange would take it as a question about
    // the bucket and could answer Stored.
    if (key.empty() || key.size() > kMaxKeySize)
        return net::post(m_impl->executor, [done = std::move(done), size = key.size()] {
            done({Outcome::Unavailable, 0, "object key of " + std::to_string(size) + " bytes"});
        });
    StartExchange(m_impl, key, md5, std::move(done));
}

// Asks the storage even when the bucket answered recently; Stored then means that the bucket
// exists and accepts the credentials.
void S3ObjectProbe::CheckBucket(std::function<void(ProbeResult)> done)
{
    StartExchange(m_impl, std::string(), QByteArray(), std::move(done));
}

namespace {

void StartExchange(const std::shared_ptr<ProbeState>& state, const std::string& key, const QByteArray& md5,
                   std::function<void(ProbeResult)> done)
{
    // Posted and not called directly, so a caller that holds a lock is not re-entered by its own
    // callback. It moves done away, so each path may use it once.
    const auto answer = [&](ProbeResult result) {
        net::post(state->executor,
                  [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    };
    if (!state->endpoint.error.empty())
        return answer({Outcome::Unavailable, 0, state->endpoint.error});
    const QByteArray lowerMd5 = md5.toLower();
    // Looked up before the quiet period is tested, so remembered objects are still confirmed while
    // the storage gives no answer.
    if (!key.empty() && state->Cached(key, lowerMd5))
        return answer({Outcome::Stored, 200, "remembered as stored"});
    if (std::chrono::steady_clock::now().time_since_epoch().count() < state->quietUntil)
        return answer({Outcome::Unavailable, 0,
                       "no answer from " + state->endpoint.host + ':' + state->endpoint.port + " within " +
                           std::to_string(state->settings.timeout.count()) + " ms a moment ago; not asked again yet"});
    // Counting first and testing the old value keeps two threads from both taking the last place:
    // 255 passes, 256 is refused and its count is taken back.
    if (state->inFlight.fetch_add(1) >= kMaxInFlight) {
        state->inFlight.fetch_sub(1);
        return answer({Outcome::Unavailable, 0, "too many storage requests"});
    }
    // A new strand for each exchange: its own handlers run one at a time, while different
    // exchanges may run in parallel.
    auto strand = net::make_strand(state->executor);
    if (state->tls) {
        auto exchange = std::make_shared<Exchange<beast::ssl_stream<beast::tcp_stream>>>(state, strand, key, lowerMd5,
                                                                                         std::move(done), *state->tls);
        // Start uses shared_from_this, so it can run only once a shared pointer owns the exchange.
        // Going through the strand keeps it from overlapping with the handlers it sets up.
        net::dispatch(strand, [exchange] { exchange->Start(); });
    } else {
        auto exchange = std::make_shared<Exchange<beast::tcp_stream>>(state, strand, key, lowerMd5, std::move(done));
        net::dispatch(strand, [exchange] { exchange->Start(); });
    }
}

} // namespace

} // namespace zentorq::storeservice
