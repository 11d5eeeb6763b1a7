// The registry of shared handlers, and the ready-made handlers it creates.

#include "ResponseHandling/ResponseHandlerRegistry.h"
#include "ZentOrqStoreService/PyloStoreClient.h"
#include "support/LoopbackServer.h"
#include "support/Network.h"

#include <gtest/gtest.h>

#include <tuple>
#include <typeinfo>

using namespace zentorq;
using namespace zentorq::test;

namespace {

// Gives each test its own server and network manager. The registry's handlers are shared and
// outlive a single reply, so tests compare handler pointers and not only results.
class Registry : public ::testing::Test {
protected:
    // The answer is set before the request goes out, because the server replies with what it was
    // last given. The reply comes back finished, ready to be handled.
    ReplyPtr Reply(const std::string& body)
    {
        server.AnswerJson(body);
        return FinishedGet(manager, QUrl(server.Url("/")));
    }

    LoopbackServer server;
    QNetworkAccessManager manager;
};

// Fetches the shared handler by the name the registry uses for T, without handling a reply. It
// returns null for a type the registry does not serve.
template <typename T>
IResponseHandler<T>* HandlerFor()
{
    return ResponseHandlerRegistry<T>::GetHandler(RegistryTypeName<T>());
}

// What a result reads as, to compare with a row's expectation: the ids of its
// records, and a page's total count after a slash.
template <typename Record>
std::wstring Read(const std::shared_ptr<Record>& record)
{
    return record ? record->GetId() : L"null";
}

// The three overloads must stay in this order: this one calls the record overload and the page
// overload calls this one. Their arguments belong to other namespaces, so an overload declared
// later would not be found.
template <typename Record>
std::wstring Read(const std::vector<std::shared_ptr<Record>>& records)
{
    // Records "a" and "b" give "a" first, with no comma because the text is still empty, then
    // ",b", so "a,b".
    std::wstring text;
    for (const auto& record : records)
        text += (text.empty() ? L"" : L",") + Read(record);
    return text;
}

// A page with the one record "a" and a totalCount of 7 reads as "a/7", which shows that the total
// is taken from the answer and not from the number of items.
template <typename Items>
std::wstring Read(const IPagedData<Items>& page)
{
    return Read(page.items) + L"/" + std::to_wstring(page.totalCount);
}

// One result type the sibling library's handlers serve: an answer's data, and
// what the registry's handler for that type must read from it.
template <typename Result>
struct Row {
    // JSON text placed in the envelope as it stands, so strings need their own quotes. Both
    // pointers refer to literals and own nothing.
    const char* data;
    const wchar_t* reads;
};

// Handles a reply before asking for the handler, so the first use goes through HandleReply. The
// two lookups that follow must give the same pointer, which fails if a handler is made per call.
// The type name in each message tells which row failed.
template <typename Result, typename MakeReply>
void ExpectRead(const Row<Result>& row, MakeReply reply)
{
    ReplyPtr answer = reply(Envelope("success", "", row.data));
    // Starts non-empty so that the check below proves a success clears the caller's text.
    std::wstring error = L"stale";
    const Result result = ResponseHandlerRegistry<Result>::HandleReply(answer.get(), error);
    EXPECT_EQ(error, L"") << typeid(Result).name();
    EXPECT_EQ(Read(result), row.reads) << typeid(Result).name();
    IResponseHandler<Result>* handler = HandlerFor<Result>();
    EXPECT_NE(handler, nullptr) << typeid(Result).name();
    EXPECT_EQ(HandlerFor<Result>(), handler) << typeid(Result).name();
}

} // namespace

TEST_F(Registry, WideStringsShareOneSimpleDataHandler)
{
    ReplyPtr reply = Reply(Envelope("success", "", "\"k\""));
    std::wstring error = L"stale";
    EXPECT_EQ(ResponseHandlerRegistry<std::wstring>::HandleReply(reply.get(), error), L"k");
    EXPECT_EQ(error, L"");
    IResponseHandler<std::wstring>* handler = HandlerFor<std::wstring>();
    ASSERT_NE(handler, nullptr);
    // typeid of the dereferenced pointer gives the handler's dynamic type. It throws on a null
    // pointer, hence the assertion above.
    EXPECT_STREQ(typeid(*handler).name(), typeid(SimpleDataResponseHandler<std::wstring>).name());
    EXPECT_EQ(HandlerFor<std::wstring>(), handler);

    // The shared handler's previous failure does not leak into the next reply.
    ReplyPtr bad = Reply(Envelope("fail", "m", "\"x\""));
    ResponseHandlerRegistry<std::wstring>::HandleReply(bad.get(), error);
    EXPECT_EQ(error, L"internal request error: custom code - fail, message - m");
    ReplyPtr good = Reply(Envelope("success", "", "\"k2\""));
    EXPECT_EQ(ResponseHandlerRegistry<std::wstring>::HandleReply(good.get(), error), L"k2");
    EXPECT_EQ(error, L"");
}

TEST_F(Registry, UploadPoliciesHaveNoSharedHandler)
{
    ReplyPtr reply = Reply(Envelope("success", "", "{\"host\":\"h\"}"));
    // Repeated to show that a failed lookup stays a failed lookup: no call may leave behind an
    // entry that a later one finds.
    for (int i = 0; i < 3; ++i) {
        std::wstring error;
        EXPECT_EQ(ResponseHandlerRegistry<std::shared_ptr<PyloUploadPolicy>>::HandleReply(reply.get(), error), nullptr);
        EXPECT_EQ(error, L"ResponseHandler not found.");
        EXPECT_EQ(HandlerFor<std::shared_ptr<PyloUploadPolicy>>(), nullptr);
    }
}

TEST_F(Registry, ReadyMadeServiceHandlerIsCreatedOnceAndHandlesRealReplies)
{
    using SpecificationPtr = std::shared_ptr<ISpecification>;
    ReplyPtr reply = Reply(Envelope("success", "", R"({"id":"s-1","name":"Steel beam","grade":"S355"})"));
    std::wstring error = L"stale";
    const SpecificationPtr beam = ResponseHandlerRegistry<SpecificationPtr>::HandleReply(reply.get(), error);
    EXPECT_EQ(error, L"");
    ASSERT_NE(beam, nullptr);
    EXPECT_EQ(beam->GetId(), L"s-1");
    EXPECT_EQ(beam->GetName(), L"Steel beam");
    // "grade" is read through the JSON that the record keeps, so members without a getter used
    // here must survive parsing.
    EXPECT_EQ(beam->GetJson().value("grade").toString(), "S355");

    IResponseHandler<SpecificationPtr>* handler = HandlerFor<SpecificationPtr>();
    EXPECT_STREQ(typeid(*handler).name(), typeid(SpecificationResponseHandler).name());
    EXPECT_EQ(HandlerFor<SpecificationPtr>(), handler);

    // Nothing listens on this port, so the reply fails without an HTTP status. The same shared
    // handler that just read the beam must now return null.
    ReplyPtr failed = FinishedGet(manager, QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(ClosedPort())));
    EXPECT_EQ(ResponseHandlerRegistry<SpecificationPtr>::HandleReply(failed.get(), error), nullptr);
    EXPECT_EQ(QString::fromStdWString(error), "request error: http code - 0, message - Connection refused");
}

TEST_F(Registry, ReadyMadePyloHandlerReadsPages)
{
    using Page = IPagedData<std::vector<std::shared_ptr<ILegend>>>;
    // The number 2 must be read as the id "2", and the entry that is not an object is left out.
    // Three entries thus give two items, while totalCount stays 7 as sent.
    ReplyPtr reply = Reply(Envelope(
        "success", "",
        R"({"items":[{"id":"1","name":"a"},{"id":2,"name":"b"},"junk"],"totalCount":7,"pageIndex":1,"pageSize":2})"));
    std::wstring error;
    const Page page = ResponseHandlerRegistry<Page>::HandleReply(reply.get(), error);
    EXPECT_EQ(error, L"");
    ASSERT_EQ(page.items.size(), 2u);
    EXPECT_EQ(page.items[1]->GetId(), L"2");
    EXPECT_EQ(page.totalCount, 7);
    EXPECT_EQ(page.pageIndex, 1);
    EXPECT_EQ(page.pageSize, 2);
    IResponseHandler<Page>* handler = HandlerFor<Page>();
    EXPECT_STREQ(typeid(*handler).name(), typeid(PagedLegendsResponseHandler).name());

    ReplyPtr failed = FinishedGet(manager, QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(ClosedPort())));
    ResponseHandlerRegistry<Page>::HandleReply(failed.get(), error);
    // This handler writes no space after "request error:", unlike the specification handler above.
    // The difference is part of the expected text.
    EXPECT_EQ(QString::fromStdWString(error), "request error:http code - 0, message - Connection refused");
}

// Every result type of the sibling library gets a handler that reads it,
// created once; a type the registry does not know gets none.
TEST_F(Registry, EveryReadyMadeResultTypeIsRead)
{
    // One body per shape of result: a single record, a list and a page. Rows share them, so the
    // ids alone decide what is compared.
    const char* one = R"({"id":"a","name":"n"})";
    const char* two = R"([{"id":"a"},{"id":"b"}])";
    const char* page = R"({"items":[{"id":"a"}],"totalCount":7,"pageIndex":1,"pageSize":10})";
    const auto rows = std::make_tuple(
        Row<std::shared_ptr<ISpecification>>{one, L"a"}, Row<std::shared_ptr<IProjectComponent>>{one, L"a"},
        Row<std::shared_ptr<IDetailedProjectComponent>>{one, L"a"},
        Row<std::vector<std::shared_ptr<ISpecification>>>{two, L"a,b"},
        Row<std::vector<std::shared_ptr<ILegend>>>{two, L"a,b"},
        Row<IPagedData<std::vector<std::shared_ptr<ILegend>>>>{page, L"a/7"},
        Row<std::shared_ptr<ICategoryProperty>>{one, L"a"}, Row<std::vector<std::shared_ptr<ICategory>>>{two, L"a,b"},
        Row<std::shared_ptr<ProjectComponentExistingCheck>>{one, L"a"},
        Row<std::vector<std::shared_ptr<IProjectComponent>>>{two, L"a,b"},
        Row<IPagedData<std::vector<std::shared_ptr<IProjectComponent>>>>{page, L"a/7"},
        Row<std::vector<std::shared_ptr<ICategoryMapping>>>{two, L"a,b"});
    // Reply is a protected member of the fixture, so the free function template reaches it through
    // this lambda.
    const auto reply = [this](const std::string& body) { return Reply(body); };
    // The fold over the comma operator runs the rows from left to right, each with its own result
    // type, which a plain loop over one container could not hold.
    std::apply([&](const auto&... row) { (ExpectRead(row, reply), ...); }, rows);

    EXPECT_EQ(HandlerFor<std::shared_ptr<int>>(), nullptr);
    // A name of a listed type asked of another type's table is no match.
    EXPECT_EQ(ResponseHandlerRegistry<std::shared_ptr<int>>::GetHandler(RegistryTypeName<std::shared_ptr<ILegend>>()),
              nullptr);
}
