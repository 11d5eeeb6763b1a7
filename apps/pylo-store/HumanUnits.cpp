/*
 * Formats byte counts, transfer rates and durations as short text for people. Rates go through the
 * size formatting, so both round and change units alike.
 */
#include "HumanUnits.h"

#include <cmath>

QString HumanSize(qint64 bytes)
{
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    constexpr int lastUnit = int(sizeof units / sizeof units[0]) - 1;
    // Whole bytes get no decimals, and a negative count reads "0 B".
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(qMax<qint64>(bytes, 0));
    double value = double(bytes);
    int unit = 0;
    while (unit < lastUnit && value >= 1024.0) {
        value /= 1024.0;
        ++unit;
    }
    // Rounded first: 9.997 KiB reads "10.0 KiB", 1023.7 KiB "1.00 MiB".
    const auto decimalsFor = [](double v) { return v < 9.995 ? 2 : v < 99.95 ? 1 : 0; };
    // The loop above compared the unrounded value, so 1048575 bytes is still just under 1024 KiB
    // here; without this step it would read "1024 KiB".
    if (std::round(value) >= 1024.0 && unit < lastUnit) {
        value /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', decimalsFor(value)).arg(QLatin1String(units[unit]));
}

QString HumanRate(double bytesPerSecond)
{
    // NaN and infinity become 0. The upper bound stays below the largest qint64, so the conversion
    // cannot overflow.
    const double clamped = std::isfinite(bytesPerSecond) ? qBound(0.0, bytesPerSecond, 9.0e18) : 0.0;
    return HumanSize(qint64(clamped)) + QStringLiteral("/s");
}

QString HumanDuration(qint64 milliseconds)
{
    if (milliseconds < 0)
        return QString();
    constexpr qint64 limit = 99 * 3600;
    // Rounds up, so 1 ms left reads "0:01" and not "0:00". Adding 999 before dividing could
    // overflow near the maximum.
    const qint64 seconds = milliseconds / 1000 + (milliseconds % 1000 != 0 ? 1 : 0);
    if (seconds > limit)
        return QStringLiteral("more than 99 h");
    const QLatin1Char zero('0');
    const qint64 minutes = seconds / 60 % 60;
    if (seconds < 3600)
        return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, zero);
    // 3725 seconds gives "1:02:05"; exactly 99 hours still gets here, as "99:00:00".
    return QStringLiteral("%1:%2:%3").arg(seconds / 3600).arg(minutes, 2, 10, zero).arg(seconds % 60, 2, 10, zero);
}
