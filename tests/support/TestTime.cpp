/*
 * Stretches the tests' time bounds by one factor from the environment, which the first call of
 * either Scaled() parses and the process then keeps.
 */
#include "support/TestTime.h"

#include <QtGlobal>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zentorq::test {

namespace {

// Beyond this a wait would outlast ctest's own time-out of a test (300 s).
constexpr double kMaxScale = 30;

double ReadScale()
{
    const QString text = qEnvironmentVariable("ZENTORQ_TEST_TIME_SCALE");
    const std::optional<double> scale = ParseTimeScale(text);
    if (!scale) {
        std::fprintf(stderr,
                     "ZENTORQ_TEST_TIME_SCALE must be a positive number of at most %g (how many times longer real "
                     "work may take than on a quiet machine), not \"%s\"\n",
                     kMaxScale, qPrintable(text));
        std::exit(2);
    }
    return *scale;
}

} // namespace

std::optional<double> ParseTimeScale(const QString& text)
{
    if (text.trimmed().isEmpty())
        return 1.0;
    bool ok = false;
    const double scale = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(scale) || !(scale > 0) || scale > kMaxScale)
        return std::nullopt;
    return scale;
}

double TimeScale()
{
    static const double scale = ReadScale();
    return scale;
}

int Scaled(int milliseconds)
{
    // Rounded up, so 5 ms at 1.5 gives 8; capped before the cast, since converting a double beyond
    // int's range is undefined.
    return static_cast<int>(std::min<double>(std::ceil(milliseconds * TimeScale()), INT_MAX));
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds bound)
{
    // LLONG_MAX itself rounds up to 2^63 as a double, which no longer fits; half of it becomes
    // 2^62, which does.
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        std::min<double>(std::ceil(static_cast<double>(bound.count()) * TimeScale()), double(LLONG_MAX / 2))));
}

} // namespace zentorq::test
