// Whom a full service closes for a new connection, decided on readings alone:
// what has proven nothing goes first, the oldest of it; then a proven connection
// idle between requests; then a proven request below the rate every body is
// held to. A proven request keeping that pace is never chosen, however old.

#include "PyloStoreService/ConnectionTable.h"
#include "support/ByLabel.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zentorq::test {
namespace {

using storeservice::EvictionPolicy;
using Reading = EvictionPolicy::Reading;
using Reason = EvictionPolicy::Reason;
using Choice = EvictionPolicy::Choice;

constexpr std::int64_t Ms(std::int64_t ms)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(ms)).count();
}
constexpr std::int64_t kNow = Ms(1000000);
// The service's own: 240 bytes a second.
const EvictionPolicy::Pace kPace{240};

// Opened `ago` ms before kNow, its request under way since then with `bytes` moved.
Reading Unproven(std::int64_t ago, std::uint64_t bytes = 0, bool evicted = false)
{
    return Reading{kNow - Ms(ago), 0, kNow - Ms(ago), bytes, false, evicted};
}
// Opened long ago, its current request `ago` ms old.
Reading Busy(std::int64_t ago, std::uint64_t bytes, bool evicted = false)
{
    return Reading{kNow - Ms(3600000), 0, kNow - Ms(ago), bytes, true, evicted};
}
// Proven, idle since `ago` ms before kNow.
Reading Idle(std::int64_t ago) { return Reading{kNow - Ms(3600000), kNow - Ms(ago), kNow - Ms(ago), 0, true, false}; }
// An unproven connection that has not sent a byte is idle as well.
Reading Silent(std::int64_t ago) { return Reading{kNow - Ms(ago), kNow - Ms(ago), kNow - Ms(ago), 0, false, false}; }

struct PolicyCase {
    const char* label;
    std::vector<Reading> connections;
    std::optional<Choice> chosen;
    EvictionPolicy::Pace pace = kPace;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.label; }

std::string Described(const std::optional<Choice>& choice)
{
    if (!choice)
        return "none";
    return "connection " + std::to_string(choice->index) + " for reason " +
           std::to_string(static_cast<int>(choice->reason));
}

class Eviction : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(Eviction, ChoosesAsTheTableSays)
{
    const PolicyCase& c = GetParam();
    const std::optional<Choice> chosen = EvictionPolicy::Choose(c.connections, kNow, c.pace);
    EXPECT_TRUE(chosen == c.chosen) << Described(chosen) << " instead of " << Described(c.chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, Eviction,
    ::testing::Values(
        PolicyCase{"NoConnections", {}, std::nullopt},
        // What proved nothing goes before anything proven, however young, fast or idle.
        PolicyCase{"UnprovenBeforeAProvenIdleOne", {Idle(9000), Unproven(10)}, Choice{1, Reason::Unproven}},
        PolicyCase{"UnprovenBeforeOneBehindPace", {Busy(60000, 0), Unproven(10)}, Choice{1, Reason::Unproven}},
        PolicyCase{"TheOldestUnproven",
                   {Unproven(300), Silent(700), Unproven(500, 1000000), Busy(60000, 10000000)},
                   Choice{1, Reason::Unproven}},
        PolicyCase{
            "TheFirstOfEqualUnproven", {Busy(9000, 9000000), Unproven(200), Silent(200)}, Choice{1, Reason::Unproven}},
        PolicyCase{"AMomentOldIsNoShield", {Busy(60000, 100000000), Unproven(0)}, Choice{1, Reason::Unproven}},
        PolicyCase{"NotOneChosenAlready", {Unproven(900, 0, true), Unproven(100)}, Choice{1, Reason::Unproven}},
        // Proven: idle ones first, the longest idle.
        PolicyCase{"TheLongestIdle", {Busy(60000, 0), Idle(300), Idle(900), Idle(600)}, Choice{2, Reason::Idle}},
        PolicyCase{"TheFirstOfEqualIdle", {Idle(100), Idle(100)}, Choice{0, Reason::Idle}},
        // Then requests below 240 bytes a second since they began, the fewest bytes a second.
        PolicyCase{"TheSlowestBehindPace",
                   {Busy(10000, 1000), Busy(20000, 100), Busy(8000, 500), Busy(60000, 100000000)},
                   Choice{1, Reason::BehindPace}},
        // The grace before a body's own deadline does not shield a slow start from giving way.
        PolicyCase{"ASlowStartGivesWay", {Busy(2000, 100), Busy(60000, 100000000)}, Choice{0, Reason::BehindPace}},
        // A request's header counts: one just begun is at pace.
        PolicyCase{"AFreshHeaderIsAtPace", {Busy(500, 300), Busy(1, 1)}, std::nullopt},
        PolicyCase{"JustBehindPace", {Busy(10000, 2399)}, Choice{0, Reason::BehindPace}},
        PolicyCase{"ExactlyAtPaceIsKept", {Busy(10000, 2400)}, std::nullopt},
        // An upload keeping its pace stays, whatever its age: the new connection is refused.
        PolicyCase{"AnHourOldUploadAtPace", {Busy(3600000, 240 * 3600), Busy(60000, 50000000)}, std::nullopt},
        PolicyCase{"NotOneWithoutARequestMark", {Reading{kNow, 0, 0, 0, true, false}}, std::nullopt},
        PolicyCase{"NoneLeft", {Busy(60000, 0, true), Unproven(100, 0, true)}, std::nullopt},
        PolicyCase{"WithoutARateNoneIsBehind", {Busy(60000, 0)}, std::nullopt, EvictionPolicy::Pace{0}}),
    ByLabel());

TEST(EvictionReading, TakesEachMarkOfTheProgress)
{
    storeservice::ConnectionProgress progress;
    progress.openedAt = 7;
    progress.idleSince = 11;
    progress.requestSince = 22;
    progress.requestBytes = 33;
    progress.proven = true;
    progress.evicted = true;
    const Reading reading = EvictionPolicy::Read(progress);
    EXPECT_EQ(reading.openedAt, 7);
    EXPECT_EQ(reading.idleSince, 11);
    EXPECT_EQ(reading.requestSince, 22);
    EXPECT_EQ(reading.requestBytes, 33U);
    EXPECT_TRUE(reading.proven);
    EXPECT_TRUE(reading.evicted);
}

} // namespace
} // namespace zentorq::test
