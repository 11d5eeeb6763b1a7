/*
 * Puts the counters of one upload run into words for a person and into a JSON object for a
 * program. Both methods only read the fields, so the caller sets them all first, the elapsed
 * seconds and the skipped text included.
 */
#include "BatchTotals.h"

#include "HumanUnits.h"

#include <cmath>

QString BatchTotals::Text() const
{
    QString text = interrupted ? QStringLiteral("interrupted: ") : QString();
    // Zero counts of these three are still shown, unlike the two below, which appear only above
    // zero.
    text += QStringLiteral("%1 %2, %3 already stored, %4 failed, ")
                .arg(uploaded)
                .arg(dryRun ? QStringLiteral("would be sent") : QStringLiteral("uploaded"))
                .arg(alreadyStored)
                .arg(failed);
    if (notTried > 0)
        text += QStringLiteral("%1 not tried, ").arg(notTried);
    if (cutOff > 0)
        text += QStringLiteral("%1 cut off, ").arg(cutOff);
    // Joined as it is: the text brings its own trailing comma and space, or is empty.
    text += skipped;
    return text + QStringLiteral("%1 %2, %3 retries, %4 s")
                      .arg(HumanSize(bytesSent))
                      .arg(dryRun ? QStringLiteral("to send") : QStringLiteral("sent"))
                      .arg(retries)
                      .arg(seconds, 0, 'f', 2);
}

QJsonObject BatchTotals::Json() const
{
    // The byte count goes in as a double, which holds whole numbers exactly up to 2^53. Seconds of
    // 1.52361 become 1.524.
    return QJsonObject{{QStringLiteral("files"), files},
                       {QStringLiteral("uploaded"), uploaded},
                       {QStringLiteral("alreadyStored"), alreadyStored},
                       {QStringLiteral("failed"), failed},
                       {QStringLiteral("notTried"), notTried},
                       {QStringLiteral("cutOff"), cutOff},
                       {QStringLiteral("bytesSent"), double(bytesSent)},
                       {QStringLiteral("retries"), retries},
                       {QStringLiteral("seconds"), std::round(seconds * 1000.0) / 1000.0}, // to the millisecond
                       {QStringLiteral("interrupted"), interrupted},
                       {QStringLiteral("dryRun"), dryRun}};
}
