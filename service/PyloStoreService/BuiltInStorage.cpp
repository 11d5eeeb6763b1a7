/*
 * Serves an S3-style bucket over HTTP: Handle sends a POST to a streamed upload and a GET or HEAD
 * to a stored object. An upload lives in one shared object that its own callbacks keep alive.
 * Pieces of the body are read one after another and pushed through the multipart parser, which
 * fills form fields first and then feeds the file to a writer. The fields must come before the
 * file, because the grant that limits and names the object is settled when the file part begins.
 * Once the body ends, the content is checked against that grant and only then committed under its
 * MD5.
 */
#include "PyloStoreService/BuiltInStorage.h"

#include "PyloStoreService/MultipartParser.h"
#include "PyloStoreService/ObjectWriter.h"
#include "PyloStoreService/RequestSignature.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentorq::storeservice {

namespace {

// Fields come before the file; S3 takes about a dozen.
constexpr size_t kMaxFields = 64;
// Bounds all field values of one upload together, not each of them.
constexpr size_t kMaxFieldBytes = 64 * 1024;
constexpr char kXml[] = "application/xml";

// Gives an empty view both for an absent header and for an empty one. The view points into the
// session's message, so it must not outlive that.
std::string_view Header(const HttpSession& session, http::field field)
{
    const auto found = session.Message().find(field);
    return found == session.Message().end() ? std::string_view()
                                            : std::string_view(found->value().data(), found->value().size());
}

void AnswerError(const std::shared_ptr<HttpSession>& session, const S3Error& error)
{
    session->Respond(MakeAnswer(static_cast<unsigned>(error.status), kXml, error.Xml(), session->BodyPending()));
}

// Accepts plain decimal digits only, filling the whole text. A sign, a space, trailing characters
// as in "12x", an empty text or a value past 64 bits all give nullopt.
std::optional<std::uint64_t> Number(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// One upload as it streams: the fields collected and checked, then the file
// handed to its writer, refused at the first byte past what the policy grants.
struct Upload : std::enable_shared_from_this<Upload> {
    ServiceContext& context;
    std::shared_ptr<HttpSession> session;
    boost::asio::any_io_executor hashExecutor, writeExecutor;
    UploadForm form;
    // Filled by CheckPostFields when the file part begins; its maxSize and md5 steer every later
    // step.
    UploadGrant grant;
    // Optional because the boundary is known only once Start is called.
    std::optional<MultipartParser> parser;
    // Null until the fields have passed their check. Refuse and OnPiece take a non-null writer to
    // mean there is a file to discard.
    std::shared_ptr<ObjectWriter> writer;
    // The value inside form.fields now being filled; null during the file and during parts whose
    // data is dropped.
    std::string* field = nullptr;
    bool inFile = false;
    // Runs on across parts and is not reset when a new field begins.
    size_t fieldBytes = 0;
    std::optional<S3Error> failure; // why a handler of the parser stopped it

    Upload(ServiceContext& c, std::shared_ptr<HttpSession> s, boost::asio::any_io_executor hash,
           boost::asio::any_io_executor write)
        : context(c), session(std::move(s)), hashExecutor(std::move(hash)), writeExecutor(std::move(write))
    {}

    // Returns false so that a handler can refuse in one statement; OnPiece then finds the reason
    // in failure when Feed reports the stop.
    bool Stop(const S3Error& error)
    {
        failure = error;
        return false;
    }

    // Decides where the coming data goes by setting inFile or field. With neither set, PartData
    // drops the bytes, which is how parts after the file are passed over without an error.
    bool PartBegin(const MultipartPart& part)
    {
        inFile = false;
        field = nullptr;
        if (form.hasFile) // S3 ignores what follows the file
            return true;
        // Names are compared in lower case, so "Policy" after "policy" is caught as a duplicate
        // below.
        const std::string name = QString::fromStdString(part.name).toLower().toStdString();
        if (name == "file") {
            // Set before the check, which refuses a form without a file.
            form.hasFile = true;
            // Everything the fields decide is checked before a byte of the file is taken.
            const QDateTime now = QDateTime::currentDateTimeUtc();
            if (const auto refusal = CheckPostFields(form, context.checkSettings, now, &grant))
                return Stop(*refusal);
            session->Prove(); // the policy's signature is ours
            // A failure is reported through errno, so nothing that could change it may come
            // between this call and WriteFailure.
            writer = ObjectWriter::Create(hashExecutor, writeExecutor, context.tmpDir);
            if (!writer)
                return Stop(WriteFailure("creating a file for", errno));
            inFile = true;
            // From here the file's pace is what the front end asks of any body.
            session->LimitBodyUntil(std::chrono::steady_clock::time_point::max());
            return true;
        }
        // Tested before the field is added: the 64th is taken and the 65th refused. The file part
        // has returned above and does not count.
        if (form.fields.size() >= kMaxFields)
            return Stop(InvalidArgument("A POST upload takes at most 64 form fields."));
        if (form.fields.count(name) > 0)
            return Stop(kMalformedPost);
        // This creates the entry at once, so a field without data is still present, with an empty
        // value.
        field = &form.fields[name];
        return true;
    }

    bool PartData(std::string_view data)
    {
        if (inFile) {
            // Counted before writing, so the piece that crosses the limit is not written at all.
            // With a maxSize of 10, a file of exactly 10 bytes passes and an 11th byte refuses the
            // upload.
            form.fileSize += static_cast<qint64>(data.size());
            if (form.fileSize > grant.maxSize)
                return Stop(kEntityTooLarge);
            writer->Write(data);
            return true;
        }
        if (!field)
            return true;
        // Two fields of 40 KiB each make 81920 bytes, which is over the 65536 allowed, though
        // either alone would pass.
        fieldBytes += data.size();
        if (fieldBytes > kMaxFieldBytes)
            return Stop(kMalformedPost);
        field->append(data.data(), data.size());
        return true;
    }

    // The handlers capture a plain this: the parser is a member and cannot outlive the upload,
    // while a shared pointer held in it would form a cycle and keep the upload alive for good.
    void Start(const std::string& boundary)
    {
        MultipartParser::Handler handler;
        handler.partBegin = [this](const MultipartPart& part) { return PartBegin(part); };
        handler.partData = [this](std::string_view data) { return PartData(data); };
        handler.partEnd = [this] {
            inFile = false;
            field = nullptr;
            return true;
        };
        parser.emplace(boundary, std::move(handler));
        // The fields, the policy first among them, are small: they get a deadline of their own.
        session->LimitBodyUntil(std::chrono::steady_clock::now() + context.config.formFieldsTimeout);
        Read();
    }

    // The callback holds a shared pointer because nothing else owns the upload while a read is
    // pending. For the same reason the upload must be created through make_shared.
    void Read()
    {
        session->ReadBodySome([self = shared_from_this()](boost::beast::error_code error, std::string_view piece) {
            self->OnPiece(error, piece);
        });
    }

    // One turn of the read loop. Each path either asks for the next piece, now or once the writer
    // has drained, or ends the upload.
    void OnPiece(boost::beast::error_code error, std::string_view piece)
    {
        // Tested ahead of the other errors because this one still gets a proper answer; the rest
        // go to FailBody.
        if (error == boost::beast::http::error::body_limit)
            return Refuse(kEntityTooLarge);
        if (error) { // stalled, gone or refused framing
            if (writer)
                writer->Discard();
            return session->FailBody();
        }
        // An empty piece without an error is the end of the body. If the parser is not done by
        // then, the form was cut short.
        if (piece.empty())
            return parser->Done() ? Finish() : Refuse(kMalformedPost);
        context.metrics.CountReceived(piece.size());
        // When no handler left a reason, the parser itself rejected the data, and the form is
        // answered as malformed.
        if (!parser->Feed(piece))
            return Refuse(failure.value_or(kMalformedPost));
        // No further piece is read until the writer has caught up, so a client faster than the
        // disk cannot pile its file up in memory. Post then brings the reading back to the
        // session.
        if (writer && writer->Backlogged()) {
            writer->WhenDrained([self = shared_from_this()] { self->session->Post([self] { self->Read(); }); });
            return;
        }
        Read();
    }

    // Usable at any stage: without a writer it answers at once, otherwise the answer waits for
    // Discard to finish. The error is copied into the callbacks, as the reference may be gone when
    // they run.
    void Refuse(const S3Error& error)
    {
        if (!writer)
            return AnswerError(session, error);
        // Answered once the file is gone: a client told "refused" finds nothing left.
        writer->Discard([self = shared_from_this(), error] {
            self->session->Post([self, error] { AnswerError(self->session, error); });
        });
    }

    void Finish()
    {
        // Without a file the fields' check always refuses, and says what is missing.
        if (!form.hasFile)
            return Refuse(CheckPostFields(form, context.checkSettings, QDateTime::currentDateTimeUtc(), &grant)
                              .value_or(kMalformedPost));
        // The result is copied into the posted step, because the reference is good only during the
        // callback. Checks and answers then run through the session's Post rather than directly in
        // the writer's callback.
        writer->Finish([self = shared_from_this()](const ObjectWriter::Written& written) {
            self->session->Post([self, written] {
                if (!written.ok)
                    return self->Refuse(self->WriteFailure("writing", written.error));
                // Must be set before CheckPostContent, which gets the file's hash only through the
                // form.
                self->form.fileMd5 = written.md5;
                if (const auto refusal = CheckPostContent(self->form, self->grant))
                    return self->Refuse(*refusal);
                self->sha256 = written.sha256;
                // Reached only after the content check passed. The paths and the lock come from
                // the granted MD5, so content that was refused never gets to an object's name.
                self->writer->Commit(
                    self->context.ObjectPath(self->grant.md5), self->context.DigestPath(self->grant.md5),
                    self->context.ObjectLock(self->grant.md5), [self](ObjectWriter::Stored stored, int error) {
                        self->session->Post([self, stored, error] { self->Stored(stored, error); });
                    });
            });
        });
    }

    // Turns the outcome of Commit into the answer. Failed and Different return early; New,
    // Repaired and Same all go on to the 204, so sending an object again succeeds as the first
    // upload did.
    void Stored(ObjectWriter::Stored stored, int error)
    {
        switch (stored) {
        case ObjectWriter::Stored::Failed: return AnswerError(session, WriteFailure("storing", error));
        case ObjectWriter::Stored::Different:
            // Same MD5, other bytes: someone made a collision, or the disk changed under us.
            context.Log("storage: refused objects/" + grant.md5.toStdString() + " with SHA-256 " +
                        sha256.toStdString() + ": another object with that MD5 is stored (kept)");
            return AnswerError(session, kPreconditionFailed);
        case ObjectWriter::Stored::Repaired:
            context.Log("storage: objects/" + grant.md5.toStdString() +
                        " no longer matched its key; stored again from this upload");
            // A repaired object was written anew, so it counts as stored just like a new one; Same
            // adds nothing to the metric.
            [[fallthrough]];
        case ObjectWriter::Stored::New: context.metrics.CountStored(static_cast<std::uint64_t>(form.fileSize)); break;
        case ObjectWriter::Stored::Same: break;
        }
        context.MarkGood(grant.md5); // these bytes are the key's, whatever a scrub found before
        Answer answer = MakeAnswer(204, {}, {});
        answer.response.set(http::field::etag, '"' + grant.md5.toStdString() + '"');
        session->Respond(std::move(answer));
    }

    // Logs why the file could not be kept; a full disk is told apart, so that clients do not send it again.
    S3Error WriteFailure(const char* doing, int error)
    {
        context.Log(std::string("storage: ") + doing + " objects/" + grant.md5.toStdString() +
                    " failed: " + std::strerror(error));
        // A used-up disk quota (EDQUOT) is treated like a full disk.
        return error == ENOSPC || error == EDQUOT ? kInsufficientStorage : kInternalError;
    }

    // Kept from Finish so that Stored can name the refused bytes in its log line.
    QByteArray sha256;
};

} // namespace

// Each "return {}" yields the default Kind::Whole. Over 1000 bytes, "bytes=200-299" gives first
// 200 and length 100, "bytes=900-" gives 900 and 100, "bytes=-100" gives the same 900 and 100, and
// "bytes=1000-" is unsatisfiable.
ByteRange ParseRange(std::string_view header, std::uint64_t size)
{
    constexpr std::string_view unit = "bytes=";
    if (header.substr(0, unit.size()) != unit || header.find(',') != std::string_view::npos)
        return {};
    std::string_view range = header.substr(unit.size());
    while (!range.empty() && range.front() == ' ')
        range.remove_prefix(1);
    while (!range.empty() && range.back() == ' ')
        range.remove_suffix(1);
    // Splits at the first dash. A second one, as in "1-2-3", ends up in the right-hand part, where
    // Number rejects it.
    const size_t dash = range.find('-');
    if (dash == std::string_view::npos)
        return {};
    const std::string_view from = range.substr(0, dash);
    const std::string_view to = range.substr(dash + 1);
    if (from.empty()) { // the last n bytes
        const auto n = Number(to);
        if (!n)
            return {};
        // "bytes=-0" asks for nothing, and an empty object has no last bytes, so neither can be
        // satisfied.
        if (*n == 0 || size == 0)
            return ByteRange{ByteRange::Kind::Unsatisfiable};
        // Asking for the last 5000 bytes of a 1000-byte object gives all 1000, still as a partial
        // answer.
        const std::uint64_t length = std::min(*n, size);
        return ByteRange{ByteRange::Kind::Partial, size - length, length};
    }
    const auto first = Number(from);
    // An open end becomes the largest value and is cut down to the object's last byte below.
    const auto last = to.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : Number(to);
    // A reversed range such as "5-2" counts as malformed and so gives the whole object, not an
    // unsatisfiable range.
    if (!first || !last || *last < *first)
        return {};
    // This also catches size 0 for every first, so size - 1 below cannot wrap around.
    if (*first >= size)
        return ByteRange{ByteRange::Kind::Unsatisfiable};
    // Both ends are inclusive, hence the + 1: "990-2000" over 1000 bytes is cut to 999, and 999 -
    // 990 + 1 gives 10 bytes.
    return ByteRange{ByteRange::Kind::Partial, *first, std::min(*last, size - 1) - *first + 1};
}

BuiltInStorage::BuiltInStorage(ServiceContext& context, WriterExecutor writerExecutor)
    : m_context(context), m_writerExecutor(std::move(writerExecutor))
{}

void BuiltInStorage::Handle(const std::shared_ptr<HttpSession>& session)
{
    // The path must start with these nine characters; substr throws on one shorter than that.
    const std::string_view rest = session->Path().substr(9); // after "/storage/"
    const http::verb method = session->Message().method();
    const std::string& bucket = m_context.config.bucket;
    if (method == http::verb::post) {
        if (rest == bucket || rest == bucket + '/')
            return Upload(session);
        return AnswerError(session, kNoSuchBucket);
    }
    if (method == http::verb::get || method == http::verb::head)
        return GetObject(session, rest);
    AnswerError(session, kNoSuchKey);
}

void BuiltInStorage::Upload(const std::shared_ptr<HttpSession>& session)
{
    // S3 stores a body as sent; inflating one would let a small request fill the disk.
    if (!Header(*session, http::field::content_encoding).empty())
        return AnswerError(session, InvalidArgument("Content-Encoding is not supported for POST uploads."));
    const std::string boundary = MultipartParser::BoundaryOf(Header(*session, http::field::content_type));
    // A POST with no body left to read cannot carry a form, so it is refused before an upload is
    // set up.
    if (boundary.empty() || !session->BodyPending())
        return AnswerError(session, kMalformedPost);
    const boost::asio::any_io_executor parsing = session->Executor();
    auto hashing = m_writerExecutor(parsing);
    auto writing = m_writerExecutor(parsing);
    // Qualified because the member function Upload hides the struct of that name here. The
    // temporary pointer may go: the callback of the first read already holds another.
    std::make_shared<storeservice::Upload>(m_context, session, std::move(hashing), std::move(writing))->Start(boundary);
}

void BuiltInStorage::GetObject(const std::shared_ptr<HttpSession>& session, std::string_view rest)
{
    // The signature comes before any look at the bucket or key, so an unsigned request does not
    // learn what exists.
    if (!m_context.config.publicRead) {
        const auto& message = session->Message();
        SignedRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(session->Target());
        for (const auto& field : message)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        if (const auto refusal = CheckRequestSignature(request, m_context.checkSettings, now))
            return AnswerError(session, *refusal);
    }
    // Without a slash the whole rest is the bucket's name and the key stays empty.
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash) != m_context.config.bucket)
        return AnswerError(session, kNoSuchBucket);
    const std::string key = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
    // HEAD of the bucket, as S3 answers it: the bucket exists (a storage check asks so).
    if (key.empty() && session->Message().method() == http::verb::head)
        return session->Respond(MakeAnswer(200, "application/xml", std::string()));
    // Only content-addressed keys exist, which also keeps paths out of the data directory's parents.
    const QByteArray md5 = key.rfind("objects/", 0) == 0 ? NormalisedMd5(key.substr(8)) : QByteArray();
    // The key must already be in the normalised form, so one object has exactly one name. A key
    // without the "objects/" prefix has left md5 empty, and the first test then keeps substr(8)
    // from throwing on a short key.
    if (md5.isEmpty() || md5.toStdString() != key.substr(8))
        return AnswerError(session, kNoSuchKey);
    // Found bad and not yet moved aside: its bytes are not the object, so there is none to serve.
    if (m_context.KnownBad(md5))
        return AnswerError(session, kNoSuchKey);
    const int fd = ::open(QFile::encodeName(m_context.ObjectPath(md5)).constData(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // The size is taken from the open descriptor, not the path, so it belongs to the very file
    // being served even if the path is replaced meanwhile. A directory can be opened for reading
    // too, hence the S_ISREG test.
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        return AnswerError(session, kNoSuchKey);
    }
    // Signed, or public and stored: either is ours to serve.
    session->Prove();
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const ByteRange range = ParseRange(Header(*session, http::field::range), size);
    if (range.kind == ByteRange::Kind::Unsatisfiable) {
        ::close(fd);
        Answer answer = MakeAnswer(416, kXml, kInvalidRange.Xml(), session->BodyPending());
        answer.response.set(http::field::content_range, "bytes */" + std::to_string(size));
        return session->Respond(std::move(answer));
    }
    const bool partial = range.kind == ByteRange::Kind::Partial;
    // The 11 is Beast's notation for HTTP/1.1.
    http::response<http::empty_body> header{partial ? http::status::partial_content : http::status::ok, 11};
    header.set(http::field::content_type, "application/octet-stream");
    header.set(http::field::etag, '"' + md5.toStdString() + '"');
    header.set(http::field::accept_ranges, "bytes");
    // Content-Range names the last byte inclusively: first 200 and length 100 of 1000 become
    // "bytes 200-299/1000".
    if (partial)
        header.set(http::field::content_range, "bytes " + std::to_string(range.first) + '-' +
                                                   std::to_string(range.first + range.length - 1) + '/' +
                                                   std::to_string(size));
    // The descriptor goes along with the answer and is not closed here, unlike on the refusals
    // above.
    session->AnswerFile(std::move(header), fd, partial ? range.first : 0, partial ? range.length : size);
}

} // namespace zentorq::storeservice
