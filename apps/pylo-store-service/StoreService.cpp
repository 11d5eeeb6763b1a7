/*
 * Runs an HTTP server on its own thread that issues signed upload forms, takes the uploads and
 * serves stored files by MD5. Start checks the configuration, prepares directories, binds and
 * listens; Stop ends the listener and joins it. Non-POST requests are answered from httplib's
 * pre-routing hook through Route, POSTs through RoutePost, which has the body reader. PostPolicy
 * signs with the same settings that Upload hands to CheckPostUpload. Files arrive in tmp and are
 * renamed into objects, where ObjectKey and GetObject look them up. Handlers run on several
 * workers, so per-request flags are thread-local.
 */
#include "StoreService.h"

#include "PostPolicyCheck.h"
#include "SigV4.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <QUrl>
#include <QUrlQuery>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

namespace zentorq::storeservice {

namespace {

constexpr size_t kMaxJsonBody = 64 * 1024;
// Room for the form fields and multipart framing around the largest file.
constexpr size_t kFormOverhead = 1024 * 1024;
// A limit on the fields of one upload together, since Upload adds their lengths up across parts.
constexpr size_t kMaxFieldBytes = 64 * 1024;
constexpr qint64 kSmallObject = 256 * 1024;
constexpr size_t kChunk = 256 * 1024;

// Set when routing starts, read by the logger; both run on the request's worker thread.
thread_local std::chrono::steady_clock::time_point t_requestStart;
// Still false when httplib refuses a request before routing; the logger then prints 0.000 ms
// instead of a time measured from an earlier request on this thread.
thread_local bool t_requestTimed = false;

// Borrows Qt's escaping by writing a one-element array and cutting off its brackets: a"b becomes
// ["a\"b"], and "a\"b" is returned with its quotes.
std::string JsonString(const QString& text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2).toStdString();
}

// Written in this order by hand: code, message, data, as the clients document it.
std::string Envelope(const char* code, const QString& message, const std::string& dataJson)
{
    return "{\"code\":" + JsonString(QString::fromLatin1(code)) + ",\"message\":" + JsonString(message)
        + ",\"data\":" + dataJson + '}';
}

void AnswerEnvelope(httplib::Response& res, int status, const char* code, const QString& message,
                    const std::string& dataJson = "null")
{
    res.status = status;
    res.set_content(Envelope(code, message, dataJson), "application/json");
}

void AnswerS3Error(httplib::Response& res, const S3Error& error)
{
    res.status = error.status;
    res.set_content(error.Xml(), "application/xml");
}

// Goes through the full length of the longer string and does not stop at a mismatch, so the time
// does not tell how many leading characters were right. The length difference is recorded first,
// because the padding with zeros would otherwise make "ab" equal to "ab" followed by a zero byte.
bool ConstantTimeEqual(const std::string& a, const std::string& b)
{
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char x = i < a.size() ? a[i] : 0;
        const char y = i < b.size() ? b[i] : 0;
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

bool HasBody(const httplib::Request& req)
{
    return (req.has_header("Content-Length") && req.get_header_value<uint64_t>("Content-Length") > 0)
        || req.has_header("Transfer-Encoding");
}

// A body we do not read would be taken for the next request on the connection.
// Set where a request's body is left unread; the answer then ends the connection.
thread_local bool t_closeAfterAnswer = false;

void CloseConnection()
{
    t_closeAfterAnswer = true;
}

void CloseIfBodyUnread(const httplib::Request& req)
{
    if (HasBody(req))
        CloseConnection();
}

// httplib keeps a connection open whatever the answer says, and an unread body
// would be parsed as the next request. A content provider that reports failure
// once the whole answer is written makes it close the connection instead.
void AnswerAndClose(const httplib::Request& req, httplib::Response& res)
{
    t_closeAfterAnswer = false;
    if (res.body.empty() || res.content_provider_)
        return;
    auto& headers = const_cast<httplib::Headers&>(req.headers); // httplib owns it as non-const
    headers.erase("Connection");
    headers.emplace("Connection", "close");
    // The provider runs after this function has returned, so it has to share ownership of the
    // text.
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    const std::string contentType = res.get_header_value("Content-Type");
    // set_content_provider adds a Content-Type of its own, and the headers are a multimap, so the
    // old entry would be sent as a second line.
    res.headers.erase("Content-Type");
    res.set_content_provider(body->size(), contentType, [body](size_t offset, size_t, httplib::DataSink& sink) {
        sink.write(body->data() + offset, body->size() - offset);
        return false;
    });
}

std::string RandomSecret()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string secret(40, ' ');
    for (char& c : secret)
        c = alphabet[QRandomGenerator::system()->bounded(static_cast<int>(sizeof(alphabet) - 1))];
    return secret;
}

// Gives either an empty string or a path with a leading and no trailing slash, so that "/stores/"
// can be appended directly: "api//" becomes "/api", and "/" becomes empty.
std::string NormalisedBasePath(std::string path)
{
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (!path.empty() && path.front() != '/')
        path.insert(path.begin(), '/');
    return path;
}

bool IsWildcard(const std::string& address)
{
    return address.empty() || address == "0.0.0.0" || address == "::" || address == "[::]";
}

// A colon marks an IPv6 address, which needs brackets in a URL to keep it apart from the port; one
// that has them already is left alone. The search also keeps front() from being called on an empty
// string.
std::string UrlHost(const std::string& address)
{
    return address.find(':') != std::string::npos && address.front() != '[' ? '[' + address + ']' : address;
}

} // namespace

// State shared by the workers. Start fills the configuration, directories, settings and port
// before the listening thread exists, and the handlers only read them afterwards, so these need no
// lock.
struct StoreService::Impl {
    StoreServiceConfig config;
    httplib::Server server;
    std::thread thread;
    // Set by the listening thread when listen_after_bind returns, so that Start's wait ends even
    // if the server does not come to run.
    std::atomic<bool> listenEnded{false};
    int port = 0;
    QString objectsDir;
    QString tmpDir;
    PolicyCheckSettings checkSettings;
    std::mutex logMutex;

    void Log(const std::string& line);
    std::string LoggedPath(const std::string& path) const;
    bool Authorized(const httplib::Request& req) const;
    std::string StorageHost(const httplib::Request& req) const;
    QString ObjectPath(const QByteArray& md5) const { return objectsDir + QString::fromLatin1(md5); }

    void Route(const httplib::Request& req, httplib::Response& res);
    void RoutePost(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    void ObjectKey(const httplib::Request& req, httplib::Response& res);
    void PostPolicy(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    void GetObject(const std::string& rest, httplib::Response& res);
    void Upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    void Configure();
};

void StoreService::Impl::Log(const std::string& line)
{
    if (config.log) {
        config.log(line);
        return;
    }
    std::lock_guard<std::mutex> lock(logMutex);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// The replacement loop tests for an empty token because that would be found at position 0 again
// and again. Control characters become '?', so a path with a line break still takes one log line.
std::string StoreService::Impl::LoggedPath(const std::string& path) const
{
    std::string logged = path.empty() ? "-" : path;
    // A token pasted into a URL must not end up in the log.
    for (size_t at; !config.token.empty() && (at = logged.find(config.token)) != std::string::npos;)
        logged.replace(at, config.token.size(), "[redacted]");
    for (char& c : logged) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return logged;
}

// The header has to equal the token itself, with no scheme word such as Bearer before it.
bool StoreService::Impl::Authorized(const httplib::Request& req) const
{
    return req.has_header("Authorization") && ConstantTimeEqual(req.get_header_value("Authorization"), config.token);
}

// The bucket ends the address in both cases, because a form is posted to the bucket and carries
// its key as a field. Trailing slashes of the endpoint are dropped first, so exactly one stands
// before the bucket.
std::string StoreService::Impl::StorageHost(const httplib::Request& req) const
{
    if (!config.storageEndpoint.empty()) {
        std::string endpoint = config.storageEndpoint;
        while (!endpoint.empty() && endpoint.back() == '/')
            endpoint.pop_back();
        return endpoint + '/' + config.bucket;
    }
    // A wildcard address is no place to send a client to; the address it used is.
    const std::string authority = IsWildcard(config.listenAddress) && req.has_header("Host")
        ? req.get_header_value("Host")
        : UrlHost(config.listenAddress) + ':' + std::to_string(port);
    return "http://" + authority + "/storage/" + config.bucket;
}

void StoreService::Impl::Configure()
{
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(100000);
    // httplib's limit covers the whole request, so the overhead is added; without it a file of
    // exactly maxSize would be refused by httplib before CheckPostUpload could judge it.
    server.set_payload_max_length(static_cast<size_t>(config.maxSize) + kFormOverhead);
    const int threads = std::max(4, config.workerThreads);
    server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };

    // Non-POST requests are answered completely here, before httplib reads a body. A POST has to
    // go on, since the content reader is given to the Post handler below. The close flag is
    // cleared first because worker threads are reused from request to request.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        t_requestStart = std::chrono::steady_clock::now();
        t_requestTimed = true;
        t_closeAfterAnswer = false;
        if (req.method == "POST")
            return httplib::Server::HandlerResponse::Unhandled;
        Route(req, res);
        if (t_closeAfterAnswer)
            AnswerAndClose(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
        RoutePost(req, res, reader);
        if (t_closeAfterAnswer)
            AnswerAndClose(req, res);
    });
    // Whatever httplib refuses on its own (bad request line, oversized body) still gets a readable answer.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty() && !res.content_provider_) {
            const S3Error error{res.status, res.status == 404 ? "NoSuchKey" : "InvalidRequest",
                                "The request was refused with HTTP status " + QByteArray::number(res.status) + '.'};
            res.set_content(error.Xml(), "application/xml");
        }
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        AnswerS3Error(res, S3Error{500, "InternalError", "We encountered an internal error. Please try again."});
    });
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        double milliseconds = 0;
        if (t_requestTimed) {
            milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t_requestStart)
                               .count();
            t_requestTimed = false;
        }
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.3f ms", milliseconds);
        Log((req.method.empty() ? std::string("-") : LoggedPath(req.method)) + ' ' + LoggedPath(req.path) + ' '
            + std::to_string(res.status) + ' ' + duration);
    });
}

// The token is checked before the endpoint name, so an unknown endpoint under /stores/ also
// answers 401 without it, while objects under /storage/ are read without a token. RoutePost sends
// its leftovers here too; for them get is false, so they end in one of the refusals.
void StoreService::Impl::Route(const httplib::Request& req, httplib::Response& res)
{
    const std::string stores = config.basePath + "/stores/";
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (req.path.rfind(stores, 0) == 0) {
        CloseIfBodyUnread(req);
        if (!Authorized(req))
            return AnswerEnvelope(res, 401, "unauthorized", QStringLiteral("missing or wrong Authorization token"));
        if (get && req.path == stores + "object_key")
            return ObjectKey(req, res);
        return AnswerEnvelope(res, 404, "not_found", QStringLiteral("no such endpoint"));
    }
    if (get && req.path.rfind("/storage/", 0) == 0)
        return GetObject(req.path.substr(9), res);
    CloseIfBodyUnread(req);
    if (!config.basePath.empty() && req.path.rfind(config.basePath + '/', 0) == 0)
        return AnswerEnvelope(res, 404, "not_found", QStringLiteral("no such endpoint"));
    AnswerS3Error(res, S3Error{404, "NoSuchKey", "The specified key does not exist."});
}

// An upload goes to the bucket's own path, with or without a final slash, as the key comes in the
// form. Posts elsewhere below /storage/ get S3's bucket error, and the rest is left to Route.
void StoreService::Impl::RoutePost(const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader)
{
    if (req.path == config.basePath + "/stores/post_policy")
        return PostPolicy(req, res, reader);
    if (req.path == "/storage/" + config.bucket || req.path == "/storage/" + config.bucket + '/')
        return Upload(req, res, reader);
    if (req.path.rfind("/storage/", 0) == 0) {
        CloseIfBodyUnread(req);
        return AnswerS3Error(res, S3Error{404, "NoSuchBucket", "The specified bucket does not exist."});
    }
    Route(req, res);
}

void StoreService::Impl::ObjectKey(const httplib::Request& req, httplib::Response& res)
{
    // httplib folds repeated identical parameters into one, so count them in the query itself.
    const size_t query = req.target.find('?');
    const QStringList values = QUrlQuery(query == std::string::npos ? QString()
                                                                    : QString::fromStdString(req.target.substr(query + 1)))
                                   .allQueryItemValues(QStringLiteral("md5"), QUrl::FullyDecoded);
    // Exactly one value is accepted: a missing md5 gives none and md5=x&md5=x gives two, and both
    // end as invalid_md5.
    const QByteArray md5 = values.size() == 1 ? NormalisedMd5(values.front().toStdString()) : QByteArray();
    if (md5.isEmpty())
        return AnswerEnvelope(res, 200, "invalid_md5", QStringLiteral("md5 must be 32 hexadecimal digits"));
    const std::string key = QFileInfo::exists(ObjectPath(md5)) ? "objects/" + md5.toStdString() : std::string();
    AnswerEnvelope(res, 200, "success", QString(), JsonString(QString::fromStdString(key)));
}

void StoreService::Impl::PostPolicy(const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader)
{
    // A declared length above 64 KiB is refused without reading. A chunked body declares no
    // length, so the reader callback stops it as soon as the total passes the limit.
    const bool declaredTooLarge = req.has_header("Content-Length")
        && req.get_header_value<uint64_t>("Content-Length") > kMaxJsonBody;
    std::string body;
    bool tooLarge = declaredTooLarge;
    if (!declaredTooLarge && HasBody(req)) {
        reader([&](const char* data, size_t length) {
            body.append(data, length);
            tooLarge = body.size() > kMaxJsonBody;
            return !tooLarge;
        });
    }
    if (tooLarge)
        CloseConnection();
    // Tested after the reading, so a refused request with an ordinary body leaves nothing unread
    // on the connection. A wrong token is answered with 401 even when the body was too large as
    // well.
    if (!Authorized(req))
        return AnswerEnvelope(res, 401, "unauthorized", QStringLiteral("missing or wrong Authorization token"));
    if (tooLarge)
        return AnswerEnvelope(res, 413, "payload_too_large", QStringLiteral("request body exceeds 64 KiB"));

    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(body), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return AnswerEnvelope(res, 400, "bad_request", QStringLiteral("request body must be a JSON object"));
    const QJsonObject request = document.object();
    const QJsonValue md5Value = request.value(QLatin1String("md5"));
    const QByteArray md5 = md5Value.isString() ? NormalisedMd5(md5Value.toString().toStdString()) : QByteArray();
    if (md5.isEmpty())
        return AnswerEnvelope(res, 200, "invalid_md5", QStringLiteral("md5 must be 32 hexadecimal digits"));
    const QJsonValue name = request.value(QLatin1String("name"));
    if (!name.isString() || name.toString().isEmpty())
        return AnswerEnvelope(res, 200, "invalid_name", QStringLiteral("name must be a non-empty string"));

    // The clock is read once: the credential, the signing key and x-amz-date must name the same
    // UTC day, and two readings around midnight could differ.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QByteArray date = SigV4::DateStamp(now);
    SigV4::PostPolicy policy;
    policy.expiration = now.addSecs(config.policyTtlSeconds);
    policy.bucket = QByteArray::fromStdString(config.bucket);
    policy.key = "objects/" + md5;
    policy.maxSize = config.maxSize;
    policy.credential = SigV4::Credential(checkSettings.accessKeyId, date, checkSettings.region);
    policy.amzDate = SigV4::AmzDate(now);
    // The same base64 text is signed and sent as the policy field. Encoding the policy a second
    // time for the form would risk a differing byte, and with it a signature that no longer
    // matches.
    const QByteArray encoded = SigV4::StringToSign(SigV4::PolicyDocument(policy));
    const QByteArray signature =
        SigV4::Signature(SigV4::SigningKey(checkSettings.secretKey, date, checkSettings.region), encoded);

    const QJsonObject form{{QStringLiteral("key"), QString::fromLatin1(policy.key)},
                           {QStringLiteral("policy"), QString::fromLatin1(encoded)},
                           {QStringLiteral("x-amz-algorithm"), QString::fromLatin1(SigV4::kAlgorithm)},
                           {QStringLiteral("x-amz-credential"), QString::fromUtf8(policy.credential)},
                           {QStringLiteral("x-amz-date"), QString::fromLatin1(policy.amzDate)},
                           {QStringLiteral("x-amz-signature"), QString::fromLatin1(signature)}};
    const QJsonObject data{{QStringLiteral("host"), QString::fromStdString(StorageHost(req))},
                           {QStringLiteral("objectKey"), QString::fromLatin1(policy.key)},
                           {QStringLiteral("formParameters"), form}};
    AnswerEnvelope(res, 200, "success", QString(), QJsonDocument(data).toJson(QJsonDocument::Compact).toStdString());
}

void StoreService::Impl::GetObject(const std::string& rest, httplib::Response& res)
{
    const S3Error noSuchKey{404, "NoSuchKey", "The specified key does not exist."};
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash) != config.bucket)
        return AnswerS3Error(res, S3Error{404, "NoSuchBucket", "The specified bucket does not exist."});
    const std::string key = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    // Only content-addressed keys exist, which also keeps paths out of the data directory's parents.
    const QByteArray md5 = key.rfind("objects/", 0) == 0 ? NormalisedMd5(key.substr(8)) : QByteArray();
    // The key must spell the digest exactly as normalised, so an object answers to one spelling.
    // The emptiness test has to come first: for a key shorter than 8 characters, substr(8) would
    // throw.
    if (md5.isEmpty() || md5.toStdString() != key.substr(8))
        return AnswerS3Error(res, noSuchKey);
    // Shared because the streaming provider below still reads the file after this method has
    // returned. If an upload renames a new file over the same name meanwhile, the open one keeps
    // its content.
    auto file = std::make_shared<QFile>(ObjectPath(md5));
    if (!file->open(QIODevice::ReadOnly))
        return AnswerS3Error(res, noSuchKey);
    res.status = 200;
    res.set_header("ETag", '"' + md5.toStdString() + '"');
    if (file->size() <= kSmallObject) {
        const QByteArray bytes = file->readAll();
        res.set_content(bytes.constData(), static_cast<size_t>(bytes.size()), "application/octet-stream");
        return;
    }
    // Large objects are streamed, never held whole in memory.
    res.set_content_provider(static_cast<size_t>(file->size()), "application/octet-stream",
                             [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (!file->seek(static_cast<qint64>(offset)))
                                     return false;
                                 // httplib asks again with a new offset until the announced size
                                 // is sent, so 600 KiB go out as 256, 256 and 88. An empty read,
                                 // for instance from a file that has become shorter, fails the
                                 // transfer, since the length has already been announced.
                                 const QByteArray chunk = file->read(static_cast<qint64>(std::min(length, kChunk)));
                                 return !chunk.isEmpty()
                                     && sink.write(chunk.constData(), static_cast<size_t>(chunk.size()));
                             });
}

// Writes and hashes the file while it arrives and collects the fields that precede it, then lets
// CheckPostUpload judge the form as a whole. The temporary file deletes itself on an early return,
// so a refused upload leaves nothing in the objects directory.
void StoreService::Impl::Upload(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader)
{
    const S3Error malformed{400, "MalformedPOSTRequest",
                            "The body of your POST request is not well-formed multipart/form-data."};
    if (!req.is_multipart_form_data() || !HasBody(req)) {
        CloseIfBodyUnread(req);
        return AnswerS3Error(res, malformed);
    }

    UploadForm form;
    QTemporaryFile file(tmpDir + QStringLiteral("upload-XXXXXX"));
    QCryptographicHash md5(QCryptographicHash::Md5);
    std::string* field = nullptr; // the form field being received, if any
    bool inFile = false;
    bool duplicate = false;
    bool writeFailed = false;
    size_t fieldBytes = 0;

    const bool read = reader(
        [&](const httplib::MultipartFormData& part) {
            inFile = false;
            field = nullptr;
            std::string name = QString::fromStdString(part.name).toLower().toStdString();
            if (form.hasFile) // S3 ignores what follows the file
                return true;
            if (name == "file") {
                if (!file.open()) {
                    writeFailed = true;
                    return false;
                }
                inFile = form.hasFile = true;
                return true;
            }
            // Names are compared in lower case, so Key and key collide. A repeated field stops the
            // reading, and the upload is answered as malformed.
            duplicate = duplicate || form.fields.count(name) > 0;
            field = &form.fields[name];
            return !duplicate;
        },
        [&](const char* data, size_t length) {
            if (inFile) {
                // With a limit of 10 and pieces of 6 and 6 bytes, the first is written and the
                // second only counted: fileSize ends at 12, while the file and the hash hold 6
                // bytes.
                form.fileSize += static_cast<qint64>(length);
                // Past the limit the rest is only counted: the answer is EntityTooLarge either way.
                if (form.fileSize > config.maxSize)
                    return true;
                md5.addData(data, static_cast<int>(length));
                // A short write ends the reading at once, so no later piece can set the flag back
                // to false.
                writeFailed = file.write(data, static_cast<qint64>(length)) != static_cast<qint64>(length);
                return !writeFailed;
            }
            if (field) {
                fieldBytes += length;
                field->append(data, length);
            }
            return fieldBytes <= kMaxFieldBytes;
        });

    if (!read) {
        // The reading stopped early, so part of the body may still be waiting. The order of the
        // tests below matters: a failed write is the server's own error, 413 comes from httplib's
        // size limit, and what remains is broken framing, a repeated field or too many field
        // bytes.
        CloseConnection();
        if (writeFailed)
            return AnswerS3Error(res, S3Error{500, "InternalError", "We encountered an internal error. Please try again."});
        if (res.status == 413)
            return AnswerS3Error(res, S3Error{400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size"});
        return AnswerS3Error(res, malformed);
    }
    // QFile buffers its writes, so a full disk may show only here; without this test an incomplete
    // file could become an object.
    if (form.hasFile && !file.flush())
        return AnswerS3Error(res, S3Error{500, "InternalError", "We encountered an internal error. Please try again."});
    form.fileMd5 = md5.result().toHex();

    QByteArray digest;
    const S3Error refusal = CheckPostUpload(form, checkSettings, QDateTime::currentDateTimeUtc(), &digest);
    if (!refusal.Ok())
        return AnswerS3Error(res, refusal);

    // QTemporaryFile creates its file for the owner alone. The rights are widened before the
    // rename, so the object appears with its final ones.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                        | QFileDevice::ReadOther);
    file.close();
    std::error_code error;
    // rename(2) replaces atomically: readers see the old object or the whole new one.
    std::filesystem::rename(file.fileName().toStdString(), ObjectPath(digest).toStdString(), error);
    if (error)
        return AnswerS3Error(res, S3Error{500, "InternalError", "We encountered an internal error. Please try again."});
    // After the rename the name in tmp is free and another upload could take it, so the destructor
    // must not remove it any more.
    file.setAutoRemove(false);
    res.status = 204;
}

StoreService::StoreService(StoreServiceConfig config) : m_impl(std::make_unique<Impl>())
{
    m_impl->config = std::move(config);
}

// Destroying a std::thread that is still joinable terminates the program, so the listener has to
// be joined first.
StoreService::~StoreService()
{
    Stop();
}

bool StoreService::Start(std::string* error)
{
    auto fail = [error](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    Impl& d = *m_impl;
    if (d.thread.joinable())
        return fail("the service is already running");
    if (d.config.token.empty())
        return fail("no token: give --token-file or set PYLO_STORE_TOKEN");
    if (d.config.maxSize < 0)
        return fail("the maximum size must not be negative");
    // The generated key is kept in the configuration, so a later Start of the same object reuses
    // it. Another instance generates its own, and forms signed before do not match there.
    if (d.config.secretKey.empty())
        d.config.secretKey = RandomSecret();
    d.config.basePath = NormalisedBasePath(d.config.basePath);

    const QDir dataDir(d.config.dataDir);
    // The two directories are siblings, so the rename in Upload normally stays within one file
    // system, which rename(2) requires.
    d.objectsDir = dataDir.absoluteFilePath(QStringLiteral("objects")) + QLatin1Char('/');
    d.tmpDir = dataDir.absoluteFilePath(QStringLiteral("tmp")) + QLatin1Char('/');
    if (!QDir().mkpath(d.objectsDir) || !QDir().mkpath(d.tmpDir))
        return fail("cannot create the data directory " + d.config.dataDir.toStdString());
    // Uploads cut off by an earlier stop are never going to be finished.
    for (const QString& stale : QDir(d.tmpDir).entryList(QDir::Files))
        QFile::remove(d.tmpDir + stale);

    // Copied after the secret key has been filled in; taken earlier, the copy would sign and check
    // with an empty key.
    d.checkSettings = PolicyCheckSettings{QByteArray::fromStdString(d.config.bucket),
                                          QByteArray::fromStdString(d.config.accessKeyId),
                                          QByteArray::fromStdString(d.config.region),
                                          QByteArray::fromStdString(d.config.secretKey), d.config.maxSize};
    d.Configure();
    // Binding happens on the caller's thread, so a port already in use can be reported through
    // error. With port 0 the system picks one, and d.port then holds the real number for Port and
    // the URLs.
    if (d.config.port == 0) {
        d.port = d.server.bind_to_any_port(d.config.listenAddress);
    } else {
        d.port = d.server.bind_to_port(d.config.listenAddress, d.config.port) ? d.config.port : -1;
    }
    if (d.port <= 0)
        return fail("cannot listen on " + d.config.listenAddress + ':' + std::to_string(d.config.port));

    d.listenEnded = false;
    d.thread = std::thread([&d] {
        d.server.listen_after_bind();
        d.listenEnded = true;
    });
    // Waits until the server runs or has already given up, so that a Stop right after Start meets
    // a running server to end.
    while (!d.server.is_running() && !d.listenEnded)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (d.listenEnded) {
        d.thread.join();
        return fail("the server stopped while starting");
    }
    return true;
}

// May be called twice or before Start, as it returns at once without a joinable thread. The join
// relies on stop() making listen_after_bind return.
void StoreService::Stop()
{
    if (!m_impl->thread.joinable())
        return;
    m_impl->server.stop();
    m_impl->thread.join();
}

int StoreService::Port() const
{
    return m_impl->port;
}

std::string StoreService::BaseUrl() const
{
    return "http://" + UrlHost(m_impl->config.listenAddress) + ':' + std::to_string(m_impl->port)
        + m_impl->config.basePath;
}

// Gives the configuration in use, not the one passed in: after Start the base path is normalised
// and an empty secret key has been replaced. The reference lasts as long as the service.
const StoreServiceConfig& StoreService::Config() const
{
    return m_impl->config;
}

} // namespace zentorq::storeservice
