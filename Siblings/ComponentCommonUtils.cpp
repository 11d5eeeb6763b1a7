#include "SiblingInterfaces/ComponentCommonUtils.h"

#include <QString>

#include <cpprest/containerstream.h>
#include <pplx/pplxtasks.h>

#include <atomic>
#include <future>
#include <memory>

namespace zentorq {

namespace {

std::atomic<long long> s_timeoutMs{30000};
std::atomic<std::size_t> s_maxResponseSize{std::size_t(16) << 20};

using Outcome = std::promise<std::pair<bool, std::string>>;

// Reads an answer body chunk by chunk into a string, giving up past the limit.
class BodyReader : public std::enable_shared_from_this<BodyReader> {
public:
    BodyReader(Concurrency::streams::istream body, std::size_t limit, std::shared_ptr<Outcome> outcome)
        : m_body(std::move(body)), m_limit(limit), m_outcome(std::move(outcome))
    {
    }

    void Next()
    {
        auto self = shared_from_this();
        m_body.read(m_buffer, 64 * 1024).then([self](pplx::task<std::size_t> read) {
            std::size_t count = 0;
            try {
                count = read.get();
            } catch (...) {
                self->m_outcome->set_value({false, std::string()});
                return;
            }
            self->m_total += count;
            if (count == 0) {
                // The buffer grows ahead of what it holds.
                std::string text = std::move(self->m_buffer.collection());
                text.resize(self->m_total);
                self->m_outcome->set_value({true, std::move(text)});
            } else if (self->m_total > self->m_limit) {
                self->m_outcome->set_value({false, std::string()});
            } else {
                self->Next();
            }
        });
    }

private:
    Concurrency::streams::istream m_body;
    Concurrency::streams::container_buffer<std::string> m_buffer;
    std::size_t m_total = 0;
    std::size_t m_limit;
    std::shared_ptr<Outcome> m_outcome;
};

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

bool ComponentCommonUtils::GetComponentDetailFromHttp(web::http::client::http_client client,
                                                      const std::wstring& path, const std::wstring& /*third*/,
                                                      const std::wstring& userId, const std::wstring& token,
                                                      std::string& response, std::wstring method,
                                                      const std::string& body)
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
        // Every continuation observes its task's outcome, failures included, so
        // no exception is left unobserved.
        auto outcome = std::make_shared<Outcome>();
        std::future<std::pair<bool, std::string>> ready = outcome->get_future();
        const std::size_t limit = MaxResponseSize();
        pplx::task<http_response> sent = exchange.request(request, cancel.get_token());
        sent.then([outcome, limit](pplx::task<http_response> headers) {
            try {
                http_response answer = headers.get();
                const bool tooLong = answer.headers().content_length() > limit;
                if (answer.status_code() < 200 || answer.status_code() >= 300 || tooLong) {
                    outcome->set_value({false, std::string()});
                    return;
                }
                if (!answer.headers().has(header_names::content_length)) {
                    std::make_shared<BodyReader>(answer.body(), limit, outcome)->Next();
                    return;
                }
                // A length within the limit: the body can be taken whole.
                answer.extract_utf8string(true).then([outcome](pplx::task<std::string> read) {
                    try {
                        outcome->set_value({true, read.get()});
                    } catch (...) {
                        outcome->set_value({false, std::string()});
                    }
                });
            } catch (...) {
                outcome->set_value({false, std::string()});
            }
        });
        const bool inTime = ready.wait_for(timeout) == std::future_status::ready;
        std::pair<bool, std::string> result = inTime ? ready.get() : std::pair<bool, std::string>();
        if (!result.first) {
            // Stop the transfer and wait until cpprestsdk is done with it: a body
            // left running would go on filling its buffers after we return.
            cancel.cancel();
            if (!inTime)
                ready.wait();
            try {
                sent.get().content_ready().wait();
            } catch (...) {
            }
            return false;
        }
        response = std::move(result.second);
        return true;
    } catch (...) {
        // Transport errors, cancellation and addresses cpprestsdk rejects all
        // mean the same to the caller: no answer.
        return false;
    }
}

} // namespace zentorq
