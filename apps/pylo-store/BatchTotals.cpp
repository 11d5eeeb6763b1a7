#include "BatchTotals.h"

#include "HumanUnits.h"

#include <cmath>

QString BatchTotals::Text() const
{
    QString text = interrupted ? QStringLiteral("interrupted: ") : QString();
    text += QStringLiteral("%1 uploaded, %2 already stored, %3 failed, ").arg(uploaded).arg(alreadyStored).arg(failed);
    if (notTried > 0)
        text += QStringLiteral("%1 not tried, ").arg(notTried);
    if (cutOff > 0)
        text += QStringLiteral("%1 cut off, ").arg(cutOff);
    return text +
           QStringLiteral("%1 sent, %2 retries, %3 s").arg(HumanSize(bytesSent)).arg(retries).arg(seconds, 0, 'f', 2);
}

QJsonObject BatchTotals::Json() const
{
    return QJsonObject{{QStringLiteral("files"), files},
                       {QStringLiteral("uploaded"), uploaded},
                       {QStringLiteral("alreadyStored"), alreadyStored},
                       {QStringLiteral("failed"), failed},
                       {QStringLiteral("notTried"), notTried},
                       {QStringLiteral("cutOff"), cutOff},
                       {QStringLiteral("bytesSent"), double(bytesSent)},
                       {QStringLiteral("retries"), retries},
                       {QStringLiteral("seconds"), std::round(seconds * 1000.0) / 1000.0}, // to the millisecond
                       {QStringLiteral("interrupted"), interrupted}};
}
