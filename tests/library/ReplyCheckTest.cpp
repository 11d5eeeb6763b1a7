// Reply checks and envelopes of both handler dialects, on real replies.

#include "ResponseHandling/PyloSimpleDataResponseHandler.h"
#include "ResponseHandling/ReplyCheck.h"
#include "ResponseHandling/SimpleDataResponseHandler.h"
#include "support/Handlers.h"
#include "support/LogCapture.h"
#include "support/LoopbackServer.h"
#include "support/Network.h"

#include <gtest/gtest.h>

#include <QTcpServer>

#include <functional>
#include <optional>

using namespace zentorq;
using namespace zentorq::test;

namespace {

// Feeds finished, failed and null replies to the simple-data handlers and compares the result, the
// error text and the log records. Each TEST_P runs once per dialect: Answer stores a body in the
// server, fetches it and passes the reply to Handle, which builds the handler the parameter asks
// for. The dialects agree on the outcome but word HTTP errors with one space of difference and
// split their log records differently, so expectations branch on Pylo(). The plain tests after
// them cover one dialect or a helper: the inherited fields, the general template, repeated names
// and FailedStatus.
enum class Dialect { Pylo, Service };

class ReplyChecks : public ::testing::TestWithParam<Dialect> {
protected:
    // Handles one reply with a fresh simple-data handler of the dialect.
    Outcome<std::wstring> Handle(QNetworkReply* reply)
    {
        // A new handler for each call, so nothing can carry over from an earlier reply;
        // ACallStartsFromAnEmptyOutcome covers reuse of one handler.
        if (GetParam() == Dialect::Pylo) {
            PyloSimpleDataResponseHandler<std::wstring> handler;
            return RunHandler(handler, reply);
        }
        SimpleDataResponseHandler<std::wstring> handler;
        return RunHandler(handler, reply);
    }

    Outcome<std::wstring> Answer(const std::string& body, int status = 200)
    {
        server.AnswerJson(body, status);
        // Kept in the fixture so that a test can still ask the reply for its error text or unread
        // bytes after handling. The next Answer replaces it, so such reads must come before that.
        reply = FinishedGet(manager, QUrl(server.Url("/api/x")));
        return Handle(reply.get());
    }

    bool Pylo() const { return GetParam() == Dialect::Pylo; }
    // The same path that Answer requests, because the log records quote the URL in full.
    QString Url() const { return server.Url("/api/x"); }

    LoopbackServer server;
    QNetworkAccessManager manager;
    // Declared after the manager so that it is destroyed before it. The manager is the parent of
    // its replies and would delete this one first if the order were turned round.
    ReplyPtr reply;
    LogCapture capture;
};

} // namespace

TEST_P(ReplyChecks, NullReplyIsNotLogged)
{
    const auto outcome = Handle(nullptr);
    EXPECT_EQ(outcome.error, L"Reply is null!");
    EXPECT_EQ(outcome.result, L"");
    // No record of any level, unlike the other failures here, each of which leaves an Error record
    // or at least an error text built from the reply.
    EXPECT_TRUE(capture.Records().empty());
}

TEST_P(ReplyChecks, TransportFailureHasStatusZeroAndQtsText)
{
    // Nothing listens on this port, so the connection is refused and no HTTP status exists; the
    // text then carries 0.
    const QString url = QStringLiteral("http://127.0.0.1:%1/api/x").arg(ClosedPort());
    reply = FinishedGet(manager, QUrl(url));
    const auto outcome = Handle(reply.get());
    const QString message =
        (Pylo() ? "request error:http code - 0, message - " : "request error: http code - 0, message - ") +
        reply->errorString();
    EXPECT_EQ(outcome.error, message.toStdWString());
    EXPECT_EQ(reply->errorString(), "Connection refused");
    // Zero is a real value here and not the empty optional: it means an HTTP request that got no
    // answer, as opposed to an error of some other kind.
    EXPECT_EQ(detail::FailedStatus(outcome.error), 0);
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Error);
    // One joined text for Pylo, with a full stop after the URL; two parts for the service dialect,
    // the first ending in a line break.
    if (Pylo())
        EXPECT_EQ(records[0].parts, QStringList{"fail to get response from " + url + "." + message});
    else
        EXPECT_EQ(records[0].parts, (QStringList{"fail to get response from " + url + "\r\n", message}));
}

// A reply the library cancelled for a limit of its own says which; one its
// owner aborted keeps Qt's words.
TEST_P(ReplyChecks, ACancelledReplyGivesTheLimitAnAbortedOneQtsText)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/api/x").arg(silent.serverPort()));
    const QString head =
        Pylo() ? "request error:http code - 0, message - " : "request error: http code - 0, message - ";
    const struct {
        const char* label;
        // Each case ends the reply its own way; a std::function lets both lambdas share the table.
        std::function<void(QNetworkReply&)> end;
        QString text;
    } cases[] = {
        {"ByTheLibrary", [](QNetworkReply& r) { detail::CancelFor(r, QStringLiteral("the time-out")); },
         "the time-out"},
        {"ByItsOwner", [](QNetworkReply& r) { r.abort(); }, "Operation canceled"},
    };
    for (const auto& c : cases) {
        ReplyPtr pending(manager.get(QNetworkRequest(url)));
        // Called before the event loop runs, so no answer can have come in and the status is 0 in
        // both cases. Both ways finish the reply at once and with the same Qt error code, so the
        // code alone can't tell them apart: the handler depends on the text CancelFor was given.
        c.end(*pending);
        ASSERT_TRUE(pending->isFinished()) << c.label;
        EXPECT_EQ(pending->error(), QNetworkReply::OperationCanceledError) << c.label;
        EXPECT_EQ(Handle(pending.get()).error, (head + c.text).toStdWString()) << c.label;
    }
}

TEST_P(ReplyChecks, HttpErrorGivesItsStatusAndNeitherReadsNorLogsTheBody)
{
    // The body is a valid success envelope, so an empty result shows that the HTTP status is
    // checked first and decides alone.
    const auto outcome = Answer(Envelope("success", "", "\"never-read\""), 404);
    EXPECT_EQ(outcome.result, L"");
    EXPECT_EQ(QString::fromStdWString(outcome.error),
              (Pylo() ? "request error:http code - 404, message - " : "request error: http code - 404, message - ") +
                  reply->errorString());
    EXPECT_EQ(detail::FailedStatus(outcome.error), 404);
    // Bytes still waiting in the reply prove that the handler never read the body; a reader would
    // have emptied it.
    EXPECT_TRUE(reply->bytesAvailable() > 0);
    for (const QString& text : capture.Texts())
        EXPECT_FALSE(text.contains("never-read"));
}

TEST_P(ReplyChecks, UnparsableBodiesAreLoggedThenFail)
{
    // An HTML page, such as a gateway might send, and an empty body fail with the same parse error
    // number.
    for (const std::string& body : {std::string("<html><body>Gateway</body></html>"), std::string()}) {
        // Without this the second body would be counted together with the records of the first.
        capture.Clear();
        const auto outcome = Answer(body);
        EXPECT_EQ(outcome.error, L"fail to parse response body:error type - 5");
        const auto records = capture.Records();
        ASSERT_EQ(records.size(), 2u);
        // The body is logged before it is parsed, so even one that fails to parse can be found in
        // the log, ahead of its Error record.
        EXPECT_EQ(records[0].level, LogLevel::Info);
        const QString bodyText = QString::fromStdString(body);
        if (Pylo())
            EXPECT_EQ(records[0].parts,
                      QStringList{"succeed to get response from " + Url() + ". response body:" + bodyText});
        else
            EXPECT_EQ(records[0].parts,
                      (QStringList{"succeed to get response from " + Url() + "\r\n", "response body:" + bodyText}));
        EXPECT_EQ(records[1].level, LogLevel::Error);
        EXPECT_EQ(records[1].parts, QStringList{"fail to parse response body:error type - 5"});
    }
}

TEST_P(ReplyChecks, TopLevelArrayIsAnEnvelopeWithoutCodeOrMessage)
{
    // The object inside the array has both a success code and data, but it is not looked into: the
    // array counts as an envelope with nothing in it, so code and message come out empty and the
    // call fails.
    const auto outcome = Answer("[{\"code\":\"success\",\"data\":\"x\"}]");
    EXPECT_EQ(outcome.error, L"internal request error: custom code - , message - ");
    EXPECT_EQ(outcome.result, L"");
    EXPECT_EQ(capture.Records(LogLevel::Error).size(), 1u);
}

TEST_P(ReplyChecks, EnvelopeCodes)
{
    struct Case {
        std::string code;
        bool success;
        std::wstring quoted;
    };
    // The code matches "success" whatever its case and with white space around it removed, but as
    // a whole word: "succeeded" fails. A failing code is quoted as it was sent, so " Fail " keeps
    // its spaces. A code that is not a string, such as 200, is quoted as empty.
    const Case cases[] = {
        {"\"success\"", true, L""},
        {"\"SUCCESS\"", true, L""},
        {"\" Success\\n\"", true, L""},
        {"\"\\tsuccess \"", true, L""},
        {"\"succeeded\"", false, L"succeeded"},
        {"\"0\"", false, L"0"},
        {"\"\"", false, L""},
        {"\" Fail \"", false, L" Fail "},
        {"0", false, L""},
        {"200", false, L""},
        {"null", false, L""},
    };
    for (const Case& c : cases) {
        capture.Clear();
        // Every body carries the data "key", so an empty result on failure means the data was
        // withheld, not that there was none.
        const auto outcome = Answer("{\"code\":" + c.code + ",\"message\":\"msg\",\"data\":\"key\"}");
        if (c.success) {
            EXPECT_EQ(outcome.error, L"") << c.code;
            EXPECT_EQ(outcome.result, L"key") << c.code;
            EXPECT_TRUE(capture.Records(LogLevel::Error).empty());
        } else {
            // For the code "0" this gives "internal request error: custom code - 0, message -
            // msg"; the number 0 leaves the place of the code empty.
            const std::wstring text = L"internal request error: custom code - " + c.quoted + L", message - msg";
            EXPECT_EQ(outcome.error, text) << c.code;
            EXPECT_EQ(outcome.result, L"") << c.code;
            const auto errors = capture.Records(LogLevel::Error);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].parts, QStringList{QString::fromStdWString(text)});
        }
    }
    // A missing code is a failure like any other and never taken for success.
    const auto missing = Answer("{\"data\":\"key\"}");
    EXPECT_EQ(missing.error, L"internal request error: custom code - , message - ");
}

TEST_P(ReplyChecks, SimpleData)
{
    struct Case {
        std::string data;
        std::wstring result;
    };
    // Only a string gives a result. Any other type gives an empty text and no error, so a caller
    // can't tell {"data":12} from {"data":""} by the outcome.
    const Case cases[] = {
        {"\"objects/k\"", L"objects/k"},
        {"\"\"", L""},
        {"\"\\u00e9\\u4e2d\"", L"\u00e9\u4e2d"},
        {"12", L""},
        {"true", L""},
        {"null", L""},
        {"[\"a\"]", L""},
        {"{\"a\":\"b\"}", L""},
    };
    for (const Case& c : cases) {
        const auto outcome = Answer(Envelope("success", "", c.data));
        EXPECT_EQ(outcome.result, c.result) << c.data;
        EXPECT_EQ(outcome.error, L"") << c.data;
    }
    // Missing data is treated like null: the success code alone decides whether there is an error.
    const auto missing = Answer("{\"code\":\"success\"}");
    EXPECT_EQ(missing.result, L"");
    EXPECT_EQ(missing.error, L"");
}

TEST_P(ReplyChecks, SuccessLogMasksFormParameterValuesOnly)
{
    ForbidInLog("SIG-0d5c");
    ForbidInLog("CRED-77a1");
    // Each part tests one rule. The formParameters outside data must keep its value; the escaped
    // quote and brace in the credential must not end the string early; the number and the nested
    // object must be masked whole; and the repeated signature must be masked both times.
    const std::string body =
        "{\"code\": \"success\", \"formParameters\": {\"top\": \"kept\"},\n"
        " \"data\": {\"host\": \"http://h\", \"formParameters\": {\"x-amz-signature\": \"SIG-0d5c\","
        " \"x-amz-credential\" : \"CRED-77a1\\\"}\", \"n\": 5, \"o\": {\"a\": \"SIG-0d5c\"},"
        " \"x-amz-signature\": \"SIG-0d5c\"}}}";
    Answer(body);
    const auto infos = capture.Records(LogLevel::Info);
    ASSERT_EQ(infos.size(), 1u);
    // The rest of the text, line break and odd spacing included, is expected unchanged, so masking
    // edits the original text and does not write the JSON out anew.
    const QString masked = "{\"code\": \"success\", \"formParameters\": {\"top\": \"kept\"},\n"
                           " \"data\": {\"host\": \"http://h\", \"formParameters\": {\"x-amz-signature\": \"***\","
                           " \"x-amz-credential\" : \"***\", \"n\": \"***\", \"o\": \"***\","
                           " \"x-amz-signature\": \"***\"}}}";
    EXPECT_TRUE(infos[0].Text().endsWith("response body:" + masked)) << infos[0].Text().toStdString();
}

TEST_P(ReplyChecks, MaskingFindsEscapedKeys)
{
    ForbidInLog("SIG-e5c4");
    Answer("{\"d\\u0061ta\":{\"form\\u0050arameters\":{\"s\":\"SIG-e5c4\"}}}");
    ASSERT_EQ(capture.Records(LogLevel::Info).size(), 1u);
    EXPECT_TRUE(capture.Records(LogLevel::Info)[0].Text().endsWith("{\"s\":\"***\"}}}"));
}

// Bodies Qt does not read, or reads past what a walker of the text expects:
// their form fields are masked all the same, as far as the text reads.
TEST_P(ReplyChecks, MaskingHoldsForBodiesThatDoNotParse)
{
    struct Case {
        const char* name;
        std::string body;
    };
    // Masking can't wait for a successful parse, as the body is logged either way. In "outside
    // data" the fields are masked although they stand at the top level, where a well-formed body
    // keeps them. In "single quotes" the value is replaced together with its quotes, giving "***"
    // in double quotes.
    const Case cases[] = {
        {"cut short after the fields", R"({"data":{"formParameters":{"s":"FIELD-5a01"}})"},
        {"cut short in a value", R"({"code":"success","data":{"formParameters":{"a":"1","s":"FIELD-5a02)"},
        {"cut short in a name", R"({"data":{"formParameters":{"s":"FIELD-5a03","x-amz-)"},
        {"trailing comma", R"({"code":"success","data":{"formParameters":{"s":"FIELD-5a04","t":"FIELD-5a05",}}})"},
        {"comma missing", R"({"code":"success" "data":{"formParameters":{"s":"FIELD-5a06" "t":"FIELD-5a07"}}})"},
        {"single quotes", R"({"data":{"formParameters":{"s":'FIELD-5a08'}}})"},
        {"text before the object", ")]}'\n"
                                   R"({"data":{"formParameters":{"s":"FIELD-5a09"}}})"},
        {"inside an array cut short", R"([{"data":{"formParameters":{"s":"FIELD-5a10"}})"},
        {"outside data", R"({"formParameters":{"s":"FIELD-5a11"},)"},
        {"invalid UTF-8 elsewhere", "{\"data\":{\"host\":\"\xff\",\"formParameters\":{\"s\":\"FIELD-5a12\"}}}"},
        {"repeated names",
         R"({"code":"success","data":{"formParameters":{"s":"FIELD-5a13"}},"data":{"formParameters":{"s":"FIELD-5a14"}}})"},
        // Qt reads this one: it skips a byte-order mark before the text.
        {"byte-order mark", "\xEF\xBB\xBF"
                            R"({"code":"success","data":{"formParameters":{"s":"FIELD-5a15"}}})"},
    };
    // One prefix covers all the values, FIELD-5a01 to FIELD-5a15.
    ForbidInLog("FIELD-5a");
    for (const Case& c : cases) {
        capture.Clear();
        Answer(c.body);
        const auto infos = capture.Records(LogLevel::Info);
        ASSERT_EQ(infos.size(), 1u) << c.name;
        // The name s must still be there with its mask, so dropping the whole body from the log
        // would not pass.
        EXPECT_TRUE(infos[0].Text().contains("\"s\":\"***\"")) << c.name << ": " << infos[0].Text().toStdString();
        EXPECT_FALSE(infos[0].Text().contains("FIELD-5a")) << c.name;
    }
}

TEST_P(ReplyChecks, ACallStartsFromAnEmptyOutcome)
{
    server.AnswerJson(Envelope("fail", "no", "\"x\""));
    // Each reply holds its own body once finished, so the server's answer can be changed between
    // the two and both handled later.
    ReplyPtr failed = FinishedGet(manager, QUrl(Url()));
    server.AnswerJson(Envelope("success", "", "\"k\""));
    ReplyPtr succeeded = FinishedGet(manager, QUrl(Url()));

    // Generic because the two handler types differ; the same instance takes all three replies, so
    // the order below matters.
    const auto run = [&](auto& handler) {
        // Starts with text in it to show that the caller's string is overwritten and not appended
        // to.
        std::wstring error = L"stale";
        EXPECT_EQ(handler.Handle(failed.get(), error), L"");
        EXPECT_EQ(error, L"internal request error: custom code - fail, message - no");
        // A success after a failure has to clear the error, and the null reply after it has to
        // clear the result k. Either one left over would mix two calls in one outcome.
        EXPECT_EQ(handler.Handle(succeeded.get(), error), L"k");
        EXPECT_EQ(error, L"");
        EXPECT_EQ(handler.Handle(nullptr, error), L"");
        EXPECT_EQ(error, L"Reply is null!");
    };
    if (Pylo()) {
        PyloSimpleDataResponseHandler<std::wstring> handler;
        run(handler);
    } else {
        SimpleDataResponseHandler<std::wstring> handler;
        run(handler);
    }
}

INSTANTIATE_TEST_SUITE_P(BothDialects, ReplyChecks, ::testing::Values(Dialect::Pylo, Dialect::Service),
                         [](const auto& info) { return info.param == Dialect::Pylo ? "Pylo" : "Service"; });

namespace {

// Exposes the inherited pair of a service-dialect handler.
class InspectedSimpleData : public SimpleDataResponseHandler<std::wstring> {
public:
    // The qualified name is needed because the service dialect keeps its outcome in a pair of its
    // own under the same names, in ResponseHandlerBase; this reaches the other pair.
    std::wstring InheritedResult() const { return IResponseHandler<std::wstring>::m_result; }
    std::wstring InheritedError() const { return IResponseHandler<std::wstring>::m_errorMessage; }
};

} // namespace

TEST(ServiceDialect, InheritedFieldsStayEmpty)
{
    LoopbackServer server;
    QNetworkAccessManager manager;
    InspectedSimpleData handler;
    server.AnswerJson(Envelope("success", "", "\"k\""));
    ReplyPtr ok = FinishedGet(manager, QUrl(server.Url("/")));
    server.AnswerJson(Envelope("bad", "m", "\"k\""));
    ReplyPtr bad = FinishedGet(manager, QUrl(server.Url("/")));
    // A success, a failed envelope and a null reply, so that both fields get a chance to be
    // written. The cast gives the list a single element type, which a bare nullptr would prevent.
    for (QNetworkReply* reply : {ok.get(), bad.get(), static_cast<QNetworkReply*>(nullptr)}) {
        std::wstring error;
        handler.Handle(reply, error);
        // Code that reads the outcome through the IResponseHandler fields of a service handler
        // gets nothing, even after a success; the return value and the error argument of Handle
        // carry it.
        EXPECT_EQ(handler.InheritedResult(), L"");
        EXPECT_EQ(handler.InheritedError(), L"");
    }
}

TEST(GeneralSimpleData, AnswersEverySuccessWithAnError)
{
    LoopbackServer server;
    QNetworkAccessManager manager;
    // A result type the simple-data handler has no conversion for, so the general template is
    // used.
    SimpleDataResponseHandler<std::shared_ptr<int>> handler;
    server.AnswerJson(Envelope("success", "", "\"k\""));
    ReplyPtr ok = FinishedGet(manager, QUrl(server.Url("/")));
    auto outcome = RunHandler(handler, ok.get());
    EXPECT_EQ(outcome.result, nullptr);
    EXPECT_EQ(outcome.error, L"undefined simple data handler.");
    server.AnswerJson(Envelope("nope", "m", "\"k\""));
    ReplyPtr bad = FinishedGet(manager, QUrl(server.Url("/")));
    outcome = RunHandler(handler, bad.get());
    // The envelope is checked before the data, so a failed one keeps its own message and
    // "undefined simple data handler." is left for successes.
    EXPECT_EQ(outcome.error, L"internal request error: custom code - nope, message - m");
}

TEST(RepeatedNames, ManyObjectMembersStayLinearAndARepeatStillFails)
{
    // 200,000 members whose values are objects: a pairwise search would not end.
    QByteArray members;
    for (int i = 0; i < 200000; ++i)
        members += "\"k" + QByteArray::number(i) + "\":{},";
    LoopbackServer server;
    QNetworkAccessManager manager;
    PyloSimpleDataResponseHandler<std::wstring> handler;
    for (const bool repeat : {false, true}) {
        // The closing member decides the case: "last" is a new name, while "k7" repeats one whose
        // first value was an object. The second value is a plain 1, so one object among the values
        // of a name is enough to fail.
        const QByteArray data = "{" + members + (repeat ? "\"k7\":1}" : "\"last\":1}");
        // Position 1 is just after the opening brace, so extra becomes the first member of the
        // envelope. The handler has no use for it, yet a repeat inside it fails the call: the
        // check covers the whole body, not data alone.
        server.AnswerJson(Envelope("success", "", "\"key\"").insert(1, ("\"extra\":" + data + ",").toStdString()));
        ReplyPtr reply = FinishedGet(manager, QUrl(server.Url("/")));
        const auto outcome = RunHandler(handler, reply.get());
        EXPECT_EQ(outcome.error, repeat ? L"fail to parse response body:duplicate key" : L"");
        EXPECT_EQ(outcome.result, repeat ? L"" : L"key");
    }
}

TEST(RepeatedNames, ABodyTurnedDownForThemStillHasItsFormFieldsMasked)
{
    ForbidInLog("SIG-77f0");
    LogCapture capture;
    LoopbackServer server;
    // The name data repeats with objects as values, and the fields sit in the first of the two. A
    // masker that looked only at the last data would miss them.
    server.AnswerJson(R"({"code":"success","data":{"formParameters":{"x-amz-signature":"SIG-77f0"}},"data":{}})");
    QNetworkAccessManager manager;
    ReplyPtr reply = FinishedGet(manager, QUrl(server.Url("/")));
    PyloSimpleDataResponseHandler<std::wstring> handler;
    EXPECT_EQ(RunHandler(handler, reply.get()).error, L"fail to parse response body:duplicate key");
    // The Info record exists although the body was turned down, so masking can't rely on that
    // check having passed.
    const auto infos = capture.Records(LogLevel::Info);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_TRUE(infos[0].Text().contains(R"({"x-amz-signature":"***"})")) << infos[0].Text().toStdString();
}

// The status read back from a failure text, by the formats that write it.
TEST(FailedStatus, ReadsTheStatusOfEitherDialectsHttpErrorOnly)
{
    // A status is read only where the text opens with one of the two HTTP error heads, followed by
    // digits and then a comma. The Envelope row contains "request error: " further in and must not
    // match, and four digits are refused rather than cut to 401. The non-ASCII row spells 401 in
    // Arabic-Indic digits, which a Unicode-aware digit test would accept.
    const struct {
        const char* label;
        const wchar_t* text;
        std::optional<int> status;
    } cases[] = {
        {"PyloNoAnswer", L"request error:http code - 0, message - Connection refused", 0},
        {"ServiceNoAnswer", L"request error: http code - 0, message - Operation canceled", 0},
        {"Pylo401", L"request error:http code - 401, message - Unauthorized", 401},
        {"Service503", L"request error: http code - 503, message - ", 503},
        {"Envelope", L"internal request error: custom code - 500, message - x", std::nullopt},
        {"Parse", L"fail to parse response body:error type - 5", std::nullopt},
        {"Null", L"Reply is null!", std::nullopt},
        {"NoDigits", L"request error:http code - , message - x", std::nullopt},
        {"TooManyDigits", L"request error:http code - 4010, message - x", std::nullopt},
        {"NoSeparator", L"request error:http code - 401 message - x", std::nullopt},
        {"NonAsciiDigit", L"request error:http code - \u0664\u0660\u0661, message - x", std::nullopt},
        {"Empty", L"", std::nullopt},
    };
    // Compared as optionals, so a 0 for no answer and an empty value for no HTTP error can't pass
    // for each other.
    for (const auto& c : cases)
        EXPECT_EQ(detail::FailedStatus(c.text), c.status) << c.label;
}
