/*
 * Issues a GET and spins the event loop until the reply finishes or the scaled limit passes.
 */
#include "support/Network.h"

#include <QSignalSpy>

namespace zentorq::test {

ReplyPtr FinishedGet(QNetworkAccessManager& manager, const QUrl& url)
{
    ReplyPtr reply(manager.get(QNetworkRequest(url)));
    if (!reply->isFinished()) {
        QSignalSpy spy(reply.get(), &QNetworkReply::finished);
        spy.wait(Scaled(kReplyLimitMs));
    }
    return reply;
}

} // namespace zentorq::test
