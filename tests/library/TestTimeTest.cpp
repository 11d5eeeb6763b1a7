// The time scale of the tests' bounds on real work: what ZENTORQ_TEST_TIME_SCALE
// may hold, and that a binary given anything else ends before its first test.

#include "support/ByLabel.h"
#include "support/TestTime.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include <cmath>

#include <optional>

using namespace zentorq::test;

namespace {

// Checks the time scale from text to effect: a table of texts goes through ParseTimeScale, Scaled
// is compared with the scale this process runs under, and the same executable is started again
// with a bad scale to see it exit. The child gets its own environment, so this process keeps its
// scale.
struct ScaleCase {
    const char* label;
    const char* text;
    // Empty for a text that must be refused, which keeps refusal apart from the 1.0 expected of an
    // empty text.
    std::optional<double> scale;
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.label; }

class TimeScaleText : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(TimeScaleText, IsAPositiveNumberOrRefused)
{
    EXPECT_EQ(ParseTimeScale(QString::fromUtf8(GetParam().text)), GetParam().scale);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TimeScaleText,
    ::testing::Values(ScaleCase{"Unset", "", 1.0}, ScaleCase{"One", "1", 1.0}, ScaleCase{"Fraction", "2.5", 2.5},
                      ScaleCase{"Blanks", " 4 ", 4.0}, ScaleCase{"Highest", "30", 30.0},
                      ScaleCase{"Zero", "0", std::nullopt}, ScaleCase{"Negative", "-1", std::nullopt},
                      ScaleCase{"Word", "slow", std::nullopt}, ScaleCase{"NotANumber", "nan", std::nullopt},
                      ScaleCase{"Infinite", "inf", std::nullopt}, ScaleCase{"PastTheHighest", "31", std::nullopt},
                      ScaleCase{"Unit", "3x", std::nullopt}),
    ByLabel());

TEST(TimeScale, ScaledStretchesABoundByIt)
{
    const double scale = TimeScale();
    EXPECT_EQ(Scaled(1000), int(std::ceil(1000 * scale)));
    // Two seconds count as 2000, so the result is in milliseconds: 5000 at a scale of 2.5.
    EXPECT_EQ(Scaled(std::chrono::seconds(2)).count(), qint64(std::ceil(2000 * scale)));
    EXPECT_GE(Scaled(1), 1);
}

// This binary again, only listing its tests: refused at its start, saying why.
TEST(TimeScale, ANonsensicalScaleEndsTheBinaryAtItsStart)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZENTORQ_TEST_TIME_SCALE"), QStringLiteral("fast"));
    child.setProcessEnvironment(environment);
    // Were the scale accepted, listing would end the child with code 0; running the tests would
    // reach this one and start yet another child.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_list_tests")});
    ASSERT_TRUE(child.waitForFinished(Scaled(60000)));
    // The exit code means something only if the child did not crash.
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 2);
    const QByteArray err = child.readAllStandardError();
    EXPECT_TRUE(err.contains("ZENTORQ_TEST_TIME_SCALE must be a positive number")) << err.toStdString();
    EXPECT_TRUE(err.contains("\"fast\"")) << err.toStdString();
    EXPECT_FALSE(child.readAllStandardOutput().contains("TimeScale.")) << "the tests were listed";
}

} // namespace
