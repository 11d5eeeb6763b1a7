#pragma once

#include "support/TestTime.h"

#include <QCoreApplication>
#include <QTest>

#include <memory>

namespace zentorq::test {

// Runs on the event loop every event posted to this thread before the call
// (queued calls and signals among them), as a call queued now comes after
// them all. False when the loop does not get to it within the bound.
inline bool RunPostedEvents()
{
    auto ran = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [ran] { *ran = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([&ran] { return *ran; }, Scaled(5000));
}

} // namespace zentorq::test
