#pragma once

#include "pyloupload_export.h"

#include <QByteArray>

#include <chrono>
#include <functional>
#include <optional>

namespace zentorq {

// When and how often a step of an upload is tried again, in one place: which
// answers are worth another try, the exponential back-off with its jitter, and
// how a Retry-After is read. The jitter's source can be swapped (tests).
struct PYLOUPLOAD_EXPORT RetryOptions {
    static constexpr int kMaxRetries = 20;
    static constexpr std::chrono::milliseconds kMaxDelay{30000};

    int maxRetries = 2;                            // tries after the first, per step; 0..kMaxRetries
    std::chrono::milliseconds retryDelay{200};     // the first wait; it doubles with each try
    std::chrono::milliseconds maxDelay{kMaxDelay}; // no wait is longer, a Retry-After's neither
    double jitterFactor = 0.5;                     // each wait varies by +- this share of it
    std::function<double()> random;                // uniform in [0, 1); empty: QRandomGenerator

    // HTTP statuses another try may get past: 5xx but 507 (no room), 408, 429.
    static bool TransientStatus(int status);
    // A Retry-After of whole seconds; none when absent, negative or a date.
    static std::optional<std::chrono::seconds> RetryAfter(const QByteArray& value);

    // The wait before try number attempt + 1 (attempt >= 1 tries made so far);
    // a Retry-After, when the answer gave one, instead of the back-off.
    std::chrono::milliseconds Delay(int attempt, std::optional<std::chrono::seconds> retryAfter = {}) const;
};

} // namespace zentorq
