#pragma once

#include "support/TestTime.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

#include <memory>

namespace zentorq::test {

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, DeleteLater>;

// A real reply of a GET to url, finished.
ReplyPtr FinishedGet(QNetworkAccessManager& manager, const QUrl& url);

// A reply's bound on a quiet machine, before Scaled().
constexpr int kReplyLimitMs = 10000;

// Waits on the event loop until object emits finished() (or the limit passes).
template <typename Object>
bool WaitFinished(Object* object, int milliseconds = Scaled(kReplyLimitMs));

} // namespace zentorq::test

#include <QSignalSpy>

template <typename Object>
bool zentorq::test::WaitFinished(Object* object, int milliseconds)
{
    if (object->IsFinished())
        return true;
    QSignalSpy spy(object, &Object::finished);
    return spy.wait(milliseconds);
}
