// Whom a full service closes for a new connection, decided on readings alone: the
// connection idle longest, or else the request moving the fewest bytes a second.

#include "PyloStoreService/ConnectionTable.h"
#include "support/ByLabel.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

namespace zentorq::test {
namespace {

using storeservice::EvictionPolicy;
using Reading = EvictionPolicy::Reading;

constexpr std::int64_t Ms(std::int64_t ms)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(ms)).count();
}
constexpr std::int64_t kNow = Ms(100000);

// Busy since `ago` milliseconds before kNow, having moved `bytes`.
Reading Busy(std::int64_t ago, std::uint64_t bytes, bool evicted = false)
{
    return Reading{0, kNow - Ms(ago), bytes, evicted};
}
Reading Idle(std::int64_t since) { return Reading{since, kNow - Ms(5000), 0, false}; }

struct PolicyCase {
    const char* label;
    std::vector<Reading> connections;
    std::optional<size_t> longestIdle;
    std::optional<size_t> leastProgress;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.label; }

class Eviction : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(Eviction, ChoosesAsTheTableSays)
{
    const PolicyCase& c = GetParam();
    EXPECT_EQ(EvictionPolicy::LongestIdle(c.connections), c.longestIdle);
    EXPECT_EQ(EvictionPolicy::LeastProgress(c.connections, kNow), c.leastProgress);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, Eviction,
    ::testing::Values(
        PolicyCase{"NoConnections", {}, std::nullopt, std::nullopt},
        PolicyCase{"TheOldestIdleMark", {Busy(3000, 10), Idle(Ms(300)), Idle(Ms(100)), Idle(Ms(200))}, 2, 1},
        PolicyCase{"TheFirstOfEqualIdleMarks", {Idle(Ms(100)), Idle(Ms(100))}, 0, 0},
        PolicyCase{"TheFewestBytesASecond", {Busy(5000, 500), Busy(2000, 100), Busy(4000, 1000)}, std::nullopt, 1},
        PolicyCase{"TheFirstOfEqualPaces", {Busy(2000, 200), Busy(4000, 400)}, std::nullopt, 0},
        PolicyCase{"NothingMovedBeatsAnyPace", {Busy(10000, 1), Busy(3000, 0)}, std::nullopt, 1},
        PolicyCase{"NotYoungerThanASecond", {Busy(999, 0), Busy(5000, 100000)}, std::nullopt, 1},
        PolicyCase{"ASecondOldIsOldEnough", {Busy(1000, 0), Busy(5000, 1)}, std::nullopt, 0},
        PolicyCase{"NotOneChosenAlready", {Busy(5000, 0, true), Busy(5000, 10)}, std::nullopt, 1},
        PolicyCase{"NotOneWithoutARequestMark", {Reading{0, 0, 0, false}, Busy(2000, 10)}, std::nullopt, 1},
        PolicyCase{"NoneLeft", {Busy(500, 0), Busy(5000, 0, true)}, std::nullopt, std::nullopt}),
    ByLabel());

TEST(EvictionReading, TakesEachMarkOfTheProgress)
{
    storeservice::ConnectionProgress progress;
    progress.idleSince = 11;
    progress.requestSince = 22;
    progress.requestBytes = 33;
    progress.evicted = true;
    const Reading reading = EvictionPolicy::Read(progress);
    EXPECT_EQ(reading.idleSince, 11);
    EXPECT_EQ(reading.requestSince, 22);
    EXPECT_EQ(reading.requestBytes, 33U);
    EXPECT_TRUE(reading.evicted);
}

} // namespace
} // namespace zentorq::test
