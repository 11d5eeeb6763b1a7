#include "PyloUpload/RetryOptions.h"

#include "PyloUpload/internal/StorageReceipt.h"

#include <QRandomGenerator>

#include <algorithm>

namespace zentorq {

// The answers' table says, for the status alone (StorageReceipt.cpp).
bool RetryOptions::TransientStatus(int status) { return TriedAgain(AnswerRowFor(status, QString()).storage); }

std::optional<std::chrono::seconds> RetryOptions::RetryAfter(const QByteArray& value)
{
    bool ok = false;
    const qint64 seconds = value.trimmed().toLongLong(&ok);
    if (!ok || seconds < 0)
        return std::nullopt;
    // Bounded here, so a huge value cannot overflow a later sum.
    return std::chrono::seconds(std::min<qint64>(seconds, kMaxDelay.count() / 1000));
}

std::chrono::milliseconds RetryOptions::Delay(int attempt, std::optional<std::chrono::seconds> retryAfter) const
{
    const std::chrono::milliseconds cap = std::clamp(maxDelay, std::chrono::milliseconds(0), kMaxDelay);
    if (retryAfter)
        return std::min<std::chrono::milliseconds>(*retryAfter, cap);
    const double base =
        double(std::max<qint64>(retryDelay.count(), 0)) * double(qint64(1) << std::clamp(attempt - 1, 0, 20));
    // Jitter keeps many clients that failed together from coming back together.
    const double draw = random ? std::clamp(random(), 0.0, 1.0) : QRandomGenerator::global()->generateDouble();
    const double jitter = std::clamp(jitterFactor, 0.0, 1.0);
    const double wait = base * (1.0 - jitter + 2.0 * jitter * draw);
    return std::chrono::milliseconds(qint64(std::min(wait, double(cap.count()))));
}

} // namespace zentorq
