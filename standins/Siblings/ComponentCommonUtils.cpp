#include "SiblingInterfaces/ComponentCommonUtils.h"

#include <QString>

#include <cpprest/producerconsumerstream.h>
#include <pplx/pplxtasks.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

namespace zentorq {

namespace {

std::atomic<long long> s_timeoutMs{30000};
// Past the time-out: for a body refused mid-way to end, then for a cancelled request.
constexpr std::chrono::milliseconds kRefusalGrace{200};
constexpr std::chrono::milliseconds kCancelGrace{800};
std::atomic<std::size_t> s_maxResponseSize{std::size_t(16) << 20};

using Outcome = std::promise<std::pair<bool, std::string>>;
using BodyBase = Concurrency::streams::details::basic_producer_consumer_buffer<std::uint8_t>;

// Holds an answer body up to a limit. A write past it, or after Refuse(), fails,
// so cpprestsdk ends the transfer on its own thread, between its reads: closing
// its socket from another thread races with the read it is starting.
class LimitedBody : public BodyBase {
public:
    explicit LimitedBody(std::size_t limit) : BodyBase(64 * 1024), m_limit(limit) {}

    void Refuse() { m_refused = true; }

    std::string Take()
    {
        std::string text(in_avail(), '\0');
        text.resize(_sgetn(reinterpret_cast<std::uint8_t*>(&text[0]), text.size()));
        return text;
    }

protected:
    using BodyBase::_putn;

    pplx::task<int_type> _putc(std::uint8_t ch) override
    {
        if (!Admit(1))
            return pplx::task_from_exception<int_type>(std::length_error("answer refused"));
        return BodyBase::_putc(ch);
    }

    pplx::task<std::size_t> _putn(const std::uint8_t* ptr, std::size_t count) override
    {
        if (!Admit(count))
            return pplx::task_from_exception<std::size_t>(std::length_error("answer refused"));
        return BodyBase::_putn(ptr, count);
    }

    // Counted at allocation: what is committed is never more.
    std::uint8_t* _alloc(std::size_t count) override { return Admit(count) ? BodyBase::_alloc(count) : nullptr; }

private:
    bool Admit(std::size_t count)
    {
        if (m_refused || count > m_limit - m_written)
            return false;
        m_written += count;
        return true;
    }

    const std::size_t m_limit;
    std::atomic<std::size_t> m_written{0};
    std::atomic<bool> m_refused{false};
};

constexpr std::size_t kNoLength = std::size_t(-1);

// The answer's Content-Length, kNoLength without one, nothing when it is not a
// single decimal number: WinHTTP passes repeated or odd ones on, joined.
std::optional<std::size_t> DeclaredLength(const web::http::http_headers& headers)
{
    const auto found = headers.find(web::http::header_names::content_length);
    if (found == headers.end())
        return kNoLength;
    const utility::string_t& text = found->second;
    if (text.empty() || text.size() > 15)
        return std::nullopt;
    std::size_t length = 0;
    for (const auto c : text) {
        if (c < _XPLATSTR('0') || c > _XPLATSTR('9'))
            return std::nullopt;
        length = length * 10 + std::size_t(c - _XPLATSTR('0'));
    }
    return length;
}

// Base and path with exactly one slash between them.
utility::string_t JoinUrl(utility::string_t base, const utility::string_t& path)
{
    while (!base.empty() && base.back() == _XPLATSTR('/'))
        base.pop_back();
    std::size_t start = 0;
    while (start < path.size() && path[start] == _XPLATSTR('/'))
        ++start;
    return base + _XPLATSTR('/') + path.substr(start);
}

} // namespace

utility::string_t ComponentCommonUtils::ToStringT(const std::wstring& text)
{
#ifdef _UTF16_STRINGS
    return text;
#else
    return QString::fromStdWString(text).toStdString();
#endif
}

void ComponentCommonUtils::SetTimeout(std::chrono::milliseconds timeout) { s_timeoutMs = timeout.count(); }

std::chrono::milliseconds ComponentCommonUtils::Timeout() { return std::chrono::milliseconds(s_timeoutMs.load()); }

void ComponentCommonUtils::SetMaxResponseSize(std::size_t bytes) { s_maxResponseSize = bytes; }

std::size_t ComponentCommonUtils::MaxResponseSize() { return s_maxResponseSize; }

// NOLINTBEGIN(performance-unnecessary-value-param): the sibling's signature, and pplx's task-based
// continuations, take their arguments by value.
bool ComponentCommonUtils::GetComponentDetailFromHttp(web::http::client::http_client client, const std::wstring& path,
                                                      const std::wstring& /*third*/, const std::wstring& userId,
                                                      const std::wstring& token, std::string& response,
                                                      std::wstring method, const std::string& body)
{
    using namespace web::http;
    const std::chrono::milliseconds timeout = Timeout();
    pplx::cancellation_token_source cancel;
    try {
        const web::uri target(JoinUrl(client.base_uri().to_string(), ToStringT(path)));
        client::http_client_config config = client.client_config();
        config.set_timeout(timeout);
        // A redirect would carry the user's token to wherever it points.
        config.set_max_redirects(0);
        client::http_client exchange(target, config);

        http_request request(ToStringT(method));
        if (!token.empty())
            request.headers().add(_XPLATSTR("Authorization"), ToStringT(token));
        if (!userId.empty())
            request.headers().add(_XPLATSTR("X-User-Id"), ToStringT(userId));
        if (!body.empty())
            request.set_body(body, "application/json");

        // cpprestsdk times each stage on its own; the deadline below bounds the
        // whole exchange, so a server that trickles bytes forever still ends.
        // The outcome is set only once cpprestsdk is done with the transfer, and
        // every continuation observes its task's outcome, failures included.
        const std::size_t limit = MaxResponseSize();
        auto held = std::make_shared<LimitedBody>(limit);
        request.set_response_stream(Concurrency::streams::streambuf<std::uint8_t>(held).create_ostream());
        auto outcome = std::make_shared<Outcome>();
        std::future<std::pair<bool, std::string>> ready = outcome->get_future();
        pplx::task<http_response> sent = exchange.request(request, cancel.get_token());
        sent.then([outcome, held, limit](pplx::task<http_response> headers) {
            try {
                http_response answer = headers.get();
                const std::optional<std::size_t> declared = DeclaredLength(answer.headers());
                const bool accepted = answer.status_code() >= 200 && answer.status_code() < 300 && declared &&
                                      (*declared == kNoLength || *declared <= limit);
                if (!accepted)
                    held->Refuse();
                answer.content_ready().then([outcome, held, accepted, declared](pplx::task<http_response> body) {
                    try {
                        body.get();
                        std::string text = accepted ? held->Take() : std::string();
                        // WinHTTP hands over a body cut short by a close as if whole.
                        const bool whole = *declared == kNoLength || text.size() == *declared;
                        outcome->set_value({accepted && whole, whole ? std::move(text) : std::string()});
                    } catch (...) {
                        outcome->set_value({false, std::string()});
                    }
                });
            } catch (...) {
                outcome->set_value({false, std::string()});
            }
        });
        if (ready.wait_for(timeout) != std::future_status::ready) {
            // A body still arriving ends at its next piece; only a server that
            // sends nothing more needs the cancellation, racy as it is.
            held->Refuse();
            if (ready.wait_for(kRefusalGrace) != std::future_status::ready)
                cancel.cancel();
            // A cancelled WinHTTP request may never complete (seen under Wine):
            // past the grace the exchange is given up, and the continuations,
            // which own what they touch, finish on their own if ever.
            if (ready.wait_for(kCancelGrace) != std::future_status::ready)
                return false;
        }
        std::pair<bool, std::string> result = ready.get();
        if (!result.first)
            return false;
        response = std::move(result.second);
        return true;
    } catch (...) {
        // Transport errors, cancellation and addresses cpprestsdk rejects all
        // mean the same to the caller: no answer.
        return false;
    }
}

// NOLINTEND(performance-unnecessary-value-param)

} // namespace zentorq
