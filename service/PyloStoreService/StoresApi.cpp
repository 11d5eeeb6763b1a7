/*
 * Serves two token-protected JSON endpoints: one hands out signed form fields for uploading a file
 * straight to the storage, the other says whether an object with a given MD5 is stored. A request
 * passes the token check first and is then routed by method and path. An upload policy waits for
 * the request body, and an object look-up waits for the probe when a storage endpoint is
 * configured; in both cases the routing returns no answer and a callback supplies it later. Each
 * answer has the same envelope, and a bad MD5 or name is reported in its code under HTTP status
 * 200.
 */
#include "PyloStoreService/StoresApi.h"

#include "PyloStoreService/JsonString.h"
#include "PyloStoreService/PolicyRequest.h"
#include "PyloStoreService/SigV4.h"

#include <QFileInfo>
#include <QUrlQuery>

#include <chrono>
#include <cstdint>
#include <limits>

namespace zentorq::storeservice {

namespace {

// The 413 message in Handle spells this limit out as 64 KiB, so the two must change together.
constexpr size_t kMaxJsonBody = 64 * 1024;
constexpr char kJson[] = "application/json";

bool IsWildcard(const std::string& address)
{
    return address.empty() || address == "0.0.0.0" || address == "::" || address == "[::]";
}

std::string UrlHost(const std::string& address)
{
    return address.find(':') != std::string::npos && address.front() != '[' ? '[' + address + ']' : address;
}

// The object_key answer: the key when the object is stored, else an empty one.
Answer KeyAnswer(bool stored, const std::string& key)
{
    // An object that is not stored is still a 200 with "success"; only the empty data string tells
    // the client so.
    return MakeAnswer(200, kJson, StoresApi::Envelope("success", "", JsonString(stored ? key : "")));
}

} // namespace

// The context is kept by reference and must outlive this object.
StoresApi::StoresApi(ServiceContext& context, const boost::asio::any_io_executor& executor) : m_context(context)
{
    // Whether m_probe is set decides later, in ObjectKey, between asking the storage endpoint and
    // looking in the local data directory.
    if (!context.config.storageEndpoint.empty())
        m_probe = std::make_unique<S3ObjectProbe>(executor, StorageProbeSettingsOf(context.config));
}

Answer StoresApi::Refusal(unsigned status, std::string_view code, std::string_view message, bool close)
{
    return MakeAnswer(status, kJson, Envelope(code, message), close);
}

// Written in this order by hand: code, message, data, as the clients document it.
std::string StoresApi::Envelope(std::string_view code, std::string_view message, std::string_view dataJson)
{
    std::string envelope;
    // 32 is the exact size of the fixed text: 28 bytes of names and punctuation plus the 4 quotes
    // around code and message. Escapes may still make the string grow.
    envelope.reserve(32 + code.size() + message.size() + dataJson.size());
    AppendEnvelopeHead(envelope, code, message);
    // Goes in as it stands, so dataJson must already be valid JSON; a plain string has to pass
    // through JsonString first.
    envelope += dataJson;
    envelope += '}';
    return envelope;
}

void StoresApi::AppendEnvelopeHead(std::string& out, std::string_view code, std::string_view message)
{
    out += "{\"code\":";
    AppendJsonString(out, code);
    out += ",\"message\":";
    AppendJsonString(out, message);
    out += ",\"data\":";
}

// basePath + "/stores/" + endpoint, compared without building it on every request.
bool StoresApi::IsStoresPath(std::string_view path, std::string_view endpoint) const
{
    constexpr std::string_view kStores = "/stores/";
    const std::string& base = m_context.config.basePath;
    // The length is compared first, which keeps every substr offset in range. With base "/api" and
    // "object_key" the path must have 4 + 8 + 10 = 22 bytes, so a trailing slash does not match.
    return path.size() == base.size() + kStores.size() + endpoint.size() && path.substr(0, base.size()) == base &&
           path.substr(base.size(), kStores.size()) == kStores && path.substr(base.size() + kStores.size()) == endpoint;
}

bool StoresApi::Authorized(const HttpSession::Request& request) const
{
    const auto found = request.find(http::field::authorization);
    return found != request.end() &&
           SigV4::ConstantTimeEqual(std::string_view(found->value().data(), found->value().size()),
                                    m_context.config.token);
}

std::optional<Answer> StoresApi::Handle(const std::shared_ptr<HttpSession>& session)
{
    const std::string_view path = session->Path();
    const http::verb method = session->Message().method();
    // Before any body is read: a stranger's body is never waited for.
    if (!Authorized(session->Message()))
        return Refusal(401, "unauthorized", "missing or wrong Authorization token");
    // Must stay behind the token check: a proven connection no longer counts as one of the
    // unproven, which are closed first when the server is full.
    session->Prove();
    if (method == http::verb::post && IsStoresPath(path, "post_policy")) {
        // The callback holds the session, which keeps the message it reads alive until the body
        // has come.
        session->ReadBody(kMaxJsonBody, [this, session](bool tooLarge, const std::string& body) {
            return tooLarge ? Refusal(413, "payload_too_large", "request body exceeds 64 KiB", true)
                            : PostPolicy(session->Message(), body);
        });
        return std::nullopt;
    }
    if ((method == http::verb::get || method == http::verb::head) && IsStoresPath(path, "object_key"))
        return ObjectKey(session);
    // A known path with the wrong method ends here too, as a 404.
    return Refusal(404, "not_found", "no such endpoint");
}

std::optional<Answer> StoresApi::ObjectKey(const std::shared_ptr<HttpSession>& session)
{
    const std::string_view query = session->Query();
    // All values are fetched so that a repeated md5 is noticed: "md5=A&md5=B" gives two and is
    // refused, instead of one being picked silently.
    const QStringList values = QUrlQuery(QString::fromUtf8(query.data(), static_cast<int>(query.size())))
                                   .allQueryItemValues(QStringLiteral("md5"), QUrl::FullyDecoded);
    const QByteArray md5 = values.size() == 1 ? NormalisedMd5(values.front().toStdString()) : QByteArray();
    if (md5.isEmpty())
        return Refusal(200, "invalid_md5", "md5 must be 32 hexadecimal digits");
    // PostPolicy builds its key the same way; if the two differed, uploaded objects would not be
    // found here.
    const std::string key = "objects/" + md5.toStdString();
    // A file that is present but known to be bad is reported as not stored.
    if (!m_probe)
        return KeyAnswer(QFileInfo::exists(m_context.ObjectPath(md5)) && !m_context.KnownBad(md5), key);
    m_probe->Probe(key, md5, [this, session, key](ProbeResult result) {
        session->RespondLater([this, key, result = std::move(result)] { return Probed(key, result); });
    });
    return std::nullopt;
}

// Turns the probe's result into the answer. An unavailable storage must become a 502 and not an
// empty key, which would tell the client that the object is missing.
Answer StoresApi::Probed(const std::string& key, const ProbeResult& result)
{
    m_context.metrics.CountStorage(result.outcome == ProbeResult::Outcome::Stored      ? StorageOutcome::Stored
                                   : result.outcome == ProbeResult::Outcome::NotStored ? StorageOutcome::NotStored
                                                                                       : StorageOutcome::Unavailable);
    if (result.outcome == ProbeResult::Outcome::Unavailable) {
        m_context.Log("storage unavailable for object_key: status " + std::to_string(result.status) + ", " +
                      LoggedPath(result.detail, m_context.tokenMask));
        // The client shows this text: refused credentials read apart from a storage that is not there.
        // The detail goes through QString, which turns bytes that are not UTF-8 into U+FFFD.
        return Refusal(502, "storage_unavailable",
                       result.status == 403
                           ? std::string("the storage refused our credentials")
                           : "storage unavailable: " + QString::fromStdString(result.detail).toStdString());
    }
    return KeyAnswer(result.outcome == ProbeResult::Outcome::Stored, key);
}

void StoresApi::AppendStorageHost(std::string& out, const HttpSession::Request& request) const
{
    const StoreServerConfig& config = m_context.config;
    if (!config.storageEndpoint.empty()) {
        std::string_view endpoint = config.storageEndpoint;
        // Drops trailing slashes so that exactly one stands before the bucket: "URL//" and "pylo"
        // give "URL/pylo".
        while (!endpoint.empty() && endpoint.back() == '/')
            endpoint.remove_suffix(1);
        out += endpoint;
        out += '/';
        out += config.bucket;
        return;
    }
    // A wildcard address is no place to send a client to; the address it used is.
    out += "http://";
    const auto host = request.find(http::field::host);
    if (IsWildcard(config.listenAddress) && host != request.end()) {
        // The Host header brings its own port where one is needed, so none is added.
        out.append(host->value().data(), host->value().size());
    } else {
        out += UrlHost(config.listenAddress);
        out += ':';
        // The context's port is used because the configured one may be 0, which stands for a free
        // port.
        out += std::to_string(m_context.port);
    }
    out += "/storage/";
    out += config.bucket;
}

// Builds the policy in order of dependence: date stamps and key, then the credential, then the
// document holding them, then the signature. The form fields repeat the values in the document,
// since the storage checks one against the other.
Answer StoresApi::PostPolicy(const HttpSession::Request& header, const std::string& body) const
{
    const PolicyRequest request = ReadPolicyRequest(body);
    switch (request.verdict) {
    case PolicyRequest::Verdict::NotAnObject: return Refusal(400, "bad_request", "request body must be a JSON object");
    case PolicyRequest::Verdict::InvalidMd5: return Refusal(200, "invalid_md5", "md5 must be 32 hexadecimal digits");
    case PolicyRequest::Verdict::InvalidName: return Refusal(200, "invalid_name", "name must be a non-empty string");
    case PolicyRequest::Verdict::RepeatedName:
        return Refusal(400, "bad_request", "request body must not repeat a name holding an object or array");
    case PolicyRequest::Verdict::Valid: break;
    }

    const PolicyCheckSettings& settings = m_context.checkSettings;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A lifetime past the clock's range ends at its end.
    const qint64 ttl = m_context.config.policyTtlSeconds;
    std::int64_t ttlMsecs = 0;
    std::int64_t expiresAt = 0;
    // A ttl of 900 gives 900000 ms, added to now. If either step overflows, the sign of ttl picks
    // the end of the range; an overflowing product skips the addition.
    if (__builtin_mul_overflow(ttl, 1000, &ttlMsecs) || __builtin_add_overflow(now, ttlMsecs, &expiresAt))
        expiresAt = ttl < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    // Rebuilt for every request in buffers a thread keeps, which hold their room.
    struct Scratch {
        std::string date, amzDate, key, credential, document, host;
    };
    // Each buffer still holds the previous request's text, so it must be cleared or assigned
    // before anything is appended.
    thread_local Scratch scratch;
    // The clock is read once for the whole policy, so the date in the credential, the signing key
    // and x-amz-date agree even around midnight.
    const SigV4::UtcTime signedAt = SigV4::UtcOf(now);
    std::string& date = scratch.date;
    date.clear();
    SigV4::AppendDateStamp(date, signedAt);
    std::string& amzDate = scratch.amzDate;
    amzDate.clear();
    SigV4::AppendAmzDate(amzDate, signedAt);
    std::string& key = scratch.key;
    key.assign("objects/");
    key += request.md5;
    std::string& credential = scratch.credential;
    credential.clear();
    SigV4::AppendCredential(credential, SigV4::View(settings.accessKeyId), date, SigV4::View(settings.region));
    std::string& document = scratch.document;
    document.clear();
    SigV4::AppendPolicyDocument(document, SigV4::PolicyGrant{SigV4::UtcOf(expiresAt), m_context.config.bucket, key,
                                                             m_context.config.maxSize, credential, amzDate});
    const SigV4::Mac signingKey =
        SigV4::CachedSigningKey(SigV4::View(settings.secretKey), date, SigV4::View(settings.region));
    std::string& host = scratch.host;
    host.clear();
    AppendStorageHost(host, header);

    // The envelope and its data as text, in the order Qt's JSON objects would write them (keys sorted).
    // The base64 policy needs no escapes, and is signed where it stands.
    std::string answer;
    answer.reserve(320 + 2 * key.size() + document.size() * 4 / 3 + credential.size() + host.size());
    AppendEnvelopeHead(answer, "success", "");
    answer += R"({"formParameters":{"key":)";
    AppendJsonString(answer, key);
    answer += R"(,"policy":")";
    // Taken after the opening quote, so that the quote is not part of the signed text.
    const size_t policyAt = answer.size();
    SigV4::AppendBase64(answer, document);
    // A view into answer, valid only until the next append, which may move the buffer; the
    // signature has to be computed before that.
    const std::string_view encoded = std::string_view(answer).substr(policyAt);
    const SigV4::Mac signature = SigV4::HmacSha256(SigV4::View(signingKey), encoded);
    answer += R"(","x-amz-algorithm":)";
    AppendJsonString(answer, SigV4::kAlgorithm);
    answer += R"(,"x-amz-credential":)";
    AppendJsonString(answer, credential);
    answer += R"(,"x-amz-date":)";
    AppendJsonString(answer, amzDate);
    answer += R"(,"x-amz-signature":")";
    SigV4::AppendHex(answer, signature);
    answer += R"("},"host":)";
    AppendJsonString(answer, host);
    answer += R"(,"objectKey":)";
    AppendJsonString(answer, key);
    // Closes data and then the envelope that AppendEnvelopeHead left open.
    answer += "}}";
    return MakeAnswer(200, kJson, std::move(answer));
}

} // namespace zentorq::storeservice
