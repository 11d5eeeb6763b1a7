// The custom reply and its base: one finish per reply, whatever happens to it.

#include "ResponseHandling/PyloSimpleDataResponseHandler.h"
#include "SiblingInterfaces/EnvService.h"
#include "ZentOrqStoreService/PyloStoreClient.h"
#include "ZentOrqStoreService/ResponseHandlers/PyloUploadPolicyResponseHandler.h"
#include "support/ClientAccess.h"
#include "support/LogCapture.h"
#include "support/LoopbackServer.h"
#include "support/Network.h"
#include "support/PostedEvents.h"
#include "support/SettingsGuard.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <new>

using namespace zentorq;
using namespace zentorq::test;

namespace {

// Takes a CustomReply through the ways its network reply can end: answered, failed in the handler,
// already finished, deleted under way, timed out, orphaned by its manager or too long. Most tests
// pass a network reply to SetReply and a handler to SetResponseHandler, then run the event loop
// until the reply finishes and read Result and ErrorMessage. No handling starts before the loop
// runs, which leaves room to install the handler second. The fixture's server always answers with
// the key objects/k, so a different outcome shows which path was taken.
class ThrowingHandler : public PyloResponseHandler<std::wstring> {
protected:
    void HandleData(const QJsonValue&) override { throw std::bad_alloc(); }
};

void DrainDeferredDeletes()
{
    // Qt leaves deleteLater requests pending when processEvents is called outside the loop that
    // took them, so they are sent by type first; the null receiver means every object of this
    // thread.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

class CustomReplies : public ::testing::Test {
protected:
    // The manager is the parent of the reply it returns, so the raw pointer stays owned until a
    // CustomReply takes it over.
    QNetworkReply* Get(const QString& path = "/") { return manager.get(QNetworkRequest(QUrl(server.Url(path)))); }

    // Declared first and so destroyed last: the manager and its replies go before the server they
    // talk to.
    LoopbackServer server{[](const httplib::Request&, httplib::Response& res) {
        res.set_content(Envelope("success", "", "\"objects/k\""), "application/json");
    }};
    SettingsGuard m_settings;
    QNetworkAccessManager manager;
};

} // namespace

TEST_F(CustomReplies, InstalledHandlerGivesTheResultAndFinishesOnce)
{
    auto reply = std::make_unique<CustomReply<std::wstring>>();
    // The spy is attached before the reply has anything to wait for, so even an early finish would
    // be counted.
    QSignalSpy finished(reply.get(), &CustomReplyBase::finished);
    QPointer<QNetworkReply> network = Get();
    reply->SetReply(network);
    reply->SetResponseHandler(std::make_shared<PyloSimpleDataResponseHandler<std::wstring>>());
    ASSERT_TRUE(finished.wait(Scaled(5000)));
    EXPECT_EQ(reply->Result(), L"objects/k");
    EXPECT_EQ(reply->ErrorMessage(), L"");
    EXPECT_TRUE(reply->IsFinished());
    DrainDeferredDeletes();
    EXPECT_TRUE(network.isNull()); // handed back to Qt once handled
    // Counted after the drain, because destroying the network reply could otherwise set off
    // another finish unseen.
    EXPECT_EQ(finished.count(), 1);
}

TEST_F(CustomReplies, WithoutHandlerTheRegistryHandlesIt)
{
    CustomReply<std::wstring> text;
    text.SetReply(Get());
    // Same server and same body as the text reply, so only the result type differs: the registry
    // has a handler for std::wstring and none for the policy, which ends with an error rather than
    // never finishing.
    CustomReply<std::shared_ptr<PyloUploadPolicy>> policy;
    policy.SetReply(Get());
    ASSERT_TRUE(WaitFinished(&text));
    ASSERT_TRUE(WaitFinished(&policy));
    EXPECT_EQ(text.Result(), L"objects/k");
    EXPECT_EQ(text.ErrorMessage(), L"");
    EXPECT_EQ(policy.Result(), nullptr);
    EXPECT_EQ(policy.ErrorMessage(), L"ResponseHandler not found.");
}

TEST_F(CustomReplies, AStdExceptionBecomesUnknownError)
{
    CustomReply<std::wstring> reply;
    reply.SetReply(Get());
    // The envelope is a success, so HandleData is reached and throws. The reply has to catch it,
    // since Qt does not support exceptions that leave a slot through its event loop.
    reply.SetResponseHandler(std::make_shared<ThrowingHandler>());
    ASSERT_TRUE(WaitFinished(&reply));
    EXPECT_EQ(reply.ErrorMessage(), L"Unknown Error.");
    EXPECT_EQ(reply.Result(), L"");
}

TEST_F(CustomReplies, ASecondHandlerReleasesTheFirst)
{
    CustomReply<std::wstring> reply;
    auto first = std::make_shared<ThrowingHandler>();
    std::weak_ptr<ThrowingHandler> watch = first;
    reply.SetReply(Get());
    // Moved in, so the reply holds the only strong reference and the weak pointer shows the moment
    // it lets go.
    reply.SetResponseHandler(std::move(first));
    reply.SetResponseHandler(std::make_shared<PyloSimpleDataResponseHandler<std::wstring>>());
    EXPECT_TRUE(watch.expired());
    ASSERT_TRUE(WaitFinished(&reply));
    // The key, and not "Unknown Error.", proves that the second handler did the work.
    EXPECT_EQ(reply.Result(), L"objects/k");
}

TEST_F(CustomReplies, AReplyAlreadyFinishedIsHandledByTheHandlerInstalledAfterSetReply)
{
    // This reply has emitted its finished signal already, so a connection made now would never
    // fire; SetReply has to notice the state by itself.
    ReplyPtr done = FinishedGet(manager, QUrl(server.Url("/")));
    ASSERT_TRUE(done->isFinished());
    QPointer<QNetworkReply> network = done.get();
    CustomReply<std::wstring> reply;
    QSignalSpy finished(&reply, &CustomReplyBase::finished);
    reply.SetReply(done.release());
    // A throwing handler tells the two paths apart: the registry's handler would give objects/k,
    // this one gives "Unknown Error.".
    reply.SetResponseHandler(std::make_shared<ThrowingHandler>());
    // Still unfinished here, so handling is queued and not run inside either setter. Run at once
    // in SetReply, it would miss the handler installed a line later.
    EXPECT_FALSE(reply.IsFinished());
    ASSERT_TRUE(finished.wait(Scaled(5000)));
    EXPECT_EQ(reply.ErrorMessage(), L"Unknown Error.");
    // The network reply gone, and what its end queued run: the last chance of a second finish.
    DrainDeferredDeletes();
    EXPECT_TRUE(network.isNull());
    ASSERT_TRUE(RunPostedEvents());
    EXPECT_EQ(finished.count(), 1);
}

TEST_F(CustomReplies, DeletingAnUnfinishedReplyAbortsItAndReleasesTheHandler)
{
    QTcpServer silent;
    // Port 0 lets the system choose a free port, read back with serverPort().
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    QPointer<QNetworkReply> network =
        manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort()))));
    auto handler = std::make_shared<PyloSimpleDataResponseHandler<std::wstring>>();
    std::weak_ptr<PyloSimpleDataResponseHandler<std::wstring>> watch = handler;
    // Attaching the spy after the request was made loses nothing, since newConnection is emitted
    // only once the event loop runs.
    QSignalSpy connected(&silent, &QTcpServer::newConnection);
    auto* reply = new CustomReply<std::wstring>();
    reply->SetReply(network);
    reply->SetResponseHandler(std::move(handler));
    // Under way: the request has reached the server, which never answers.
    ASSERT_TRUE(connected.wait(Scaled(5000)));
    delete reply;
    EXPECT_TRUE(watch.expired());
    // The abort takes effect within the destructor, but the network reply itself is only marked
    // for deletion. That is why its state can still be read here, and why it is gone after the
    // drain.
    ASSERT_FALSE(network.isNull());
    EXPECT_TRUE(network->isFinished());
    EXPECT_EQ(network->error(), QNetworkReply::OperationCanceledError);
    DrainDeferredDeletes();
    EXPECT_TRUE(network.isNull());

    // Never given a network reply at all.
    auto* bare = new CustomReply<std::shared_ptr<PyloUploadPolicy>>();
    // The destructor has no network reply to abort here and must cope with that.
    bare->SetResponseHandler(std::make_shared<PyloUploadPolicyResponseHandler>());
    delete bare;
}

TEST_F(CustomReplies, AReplyThatNeverFinishesIsAbortedAfterTheTimeOut)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    CustomReply<std::wstring> reply;
    {
        // Read when the reply is set; the replies after it keep the usual time-out.
        const SettingsGuard settings;
        // Must come before SetReply. The wait below allows far more than 200 ms, so it is this
        // limit that ends the request.
        CustomReplyBase::SetDefaultTimeout(200);
        reply.SetReply(
            manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort())))));
    }
    reply.SetResponseHandler(std::make_shared<PyloSimpleDataResponseHandler<std::wstring>>());
    ASSERT_TRUE(WaitFinished(&reply, Scaled(5000)));
    // The library's own limit ended it, and the message says so, not Qt's "Operation canceled".
    EXPECT_EQ(reply.ErrorMessage(), L"request error:http code - 0, message - no answer within the time-out of 200 ms");
}

TEST_F(CustomReplies, ReplyDestroyedWithItsManagerFinishesAsNullReply)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    EnvService::SetPyloApiEndPoint(QStringLiteral("http://127.0.0.1:%1/api").arg(silent.serverPort()).toStdWString());
    // The client is a temporary, destroyed at the end of this statement together with its manager
    // and the pending network reply. The CustomReply belongs to the caller and lives on, and its
    // handler is then run with a null reply. The silent server keeps the request from being
    // answered first.
    std::unique_ptr<CustomReply<std::wstring>> reply(PyloStoreClient().GetObjectKey(L"m"));
    ASSERT_TRUE(WaitFinished(reply.get(), Scaled(5000)));
    EXPECT_EQ(reply->ErrorMessage(), L"Reply is null!");
    EXPECT_EQ(reply->Result(), L"");
}

TEST_F(CustomReplies, NoNetworkReplyOutlivesItsHandling)
{
    EnvService::SetPyloApiEndPoint(server.Url("/api").toStdWString());
    PyloStoreClient client;
    std::vector<std::unique_ptr<CustomReply<std::wstring>>> replies;
    // Reserved so that no reallocation happens while raw pointers are being handed to the vector.
    replies.reserve(300);
    for (int i = 0; i < 300; ++i)
        replies.emplace_back(client.GetObjectKey(L"m"));
    for (auto& reply : replies)
        ASSERT_TRUE(WaitFinished(reply.get()));
    DrainDeferredDeletes();
    // The CustomReply objects are all still alive in the vector, so a count of zero shows that
    // handling released the network replies, not the destruction of their wrappers.
    EXPECT_EQ(PyloStoreClientTestAccess::Manager(client)->findChildren<QNetworkReply*>().size(), 0);
}

TEST(CustomReplyLimits, ABodyPastTheSizeLimitIsAborted)
{
    LoopbackServer server;
    // 3 << 20 is 3,145,728 letters plus the envelope: past the first limit of 1,048,576 bytes and
    // well within the second of 16,777,216.
    const std::string big = Envelope("success", "", "\"" + std::string(3 << 20, 'k') + "\"");
    server.AnswerJson(big);
    QNetworkAccessManager manager;
    const SettingsGuard settings;
    for (const qint64 limit : {qint64(1) << 20, qint64(16) << 20}) {
        CustomReplyBase::SetMaxBodySize(limit);
        CustomReply<std::wstring> reply;
        reply.SetReply(manager.get(QNetworkRequest(QUrl(server.Url("/")))));
        reply.SetResponseHandler(std::make_shared<PyloSimpleDataResponseHandler<std::wstring>>());
        ASSERT_TRUE(WaitFinished(&reply));
        // Compared with the whole body, envelope included, as the limit counts bytes read and not
        // the length of the key. The error carries status 200 because the headers had arrived
        // before the abort.
        if (limit < qint64(big.size())) {
            EXPECT_EQ(reply.ErrorMessage(), L"request error:http code - 200, message - the answer is longer than "
                                            L"1048576 bytes, the most that is read");
            EXPECT_EQ(reply.Result(), L"");
        } else {
            EXPECT_EQ(reply.ErrorMessage(), L"");
            EXPECT_EQ(reply.Result().size(), std::size_t(3 << 20));
        }
    }
}
