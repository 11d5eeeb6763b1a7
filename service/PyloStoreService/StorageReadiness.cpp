/*
 * Keeps asking the storage whether its bucket answers, and turns the latest results into a reason
 * for not being ready. Check starts a probe, the probe's callback records the result and sets the
 * timer, and the timer calls Check again, so the chain feeds itself once Start has begun it.
 * NotReadyReason only reads what was recorded and never waits for the storage.
 */
#include "PyloStoreService/StorageReadiness.h"

#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <optional>

namespace zentorq::storeservice {

struct StorageReadiness::State : std::enable_shared_from_this<State> {
    State(const boost::asio::any_io_executor& executor, S3ObjectProbeSettings settings,
          std::chrono::milliseconds period)
        : timer(executor), storageTimeout(settings.timeout), probe(executor, std::move(settings)), every(period)
    {}

    void Check();

    boost::asio::steady_timer timer;
    // Declared before probe, since members are initialised in this order and probe's initialiser
    // moves the settings away.
    std::chrono::milliseconds storageTimeout;
    S3ObjectProbe probe;
    std::chrono::milliseconds every;
    // Guards lastGood and failure, which the callback writes and NotReadyReason reads from other
    // threads.
    mutable std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> lastGood;
    std::string failure; // of the last check, when it failed
};

void StorageReadiness::State::Check()
{
    // A strong pointer in the handlers would let the state's own timer and probe keep it alive
    // after its owner is gone.
    const std::weak_ptr<State> weak = shared_from_this();
    probe.CheckBucket([weak](const ProbeResult& result) {
        const std::shared_ptr<State> self = weak.lock();
        if (!self)
            return;
        {
            const std::lock_guard<std::mutex> lock(self->mutex);
            if (result.outcome == ProbeResult::Outcome::Stored) {
                self->lastGood = std::chrono::steady_clock::now();
                self->failure.clear();
            } else {
                // Never left empty here, because an empty failure means the last check passed.
                self->failure = result.detail.empty() ? std::string("no answer") : result.detail;
            }
        }
        // Set only after an answer, so a slow check delays the next one instead of overlapping it.
        self->timer.expires_after(self->every);
        self->timer.async_wait([weak](boost::system::error_code error) {
            if (const std::shared_ptr<State> again = weak.lock(); again && !error)
                again->Check();
        });
    });
}

StorageReadiness::StorageReadiness(const boost::asio::any_io_executor& executor, S3ObjectProbeSettings settings,
                                   std::chrono::milliseconds every)
    : m_state(std::make_shared<State>(executor, std::move(settings), every))
{}

StorageReadiness::~StorageReadiness() = default;

void StorageReadiness::Start() { m_state->Check(); }

std::string StorageReadiness::NotReadyReason() const
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    // Asked first, since lastGood survives a failed check and may still be recent.
    if (!m_state->failure.empty())
        return "storage: " + m_state->failure;
    if (!m_state->lastGood)
        return "storage: not checked yet";
    // A check that hangs ends within the storage's time-out: past two periods and that, none is under way.
    const auto stale = 2 * m_state->every + m_state->storageTimeout;
    // With a period of 10 s and a time-out of 5 s, a good answer counts for 25 s.
    if (std::chrono::steady_clock::now() - *m_state->lastGood > stale)
        return "storage: no answer to a check for " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stale).count()) + " s";
    return {};
}

} // namespace zentorq::storeservice
