#pragma once

#include <QString>
#include <QtGlobal>

// Figures as a person reads them, the same in the progress bar and the summary.

// Binary units, three significant digits past 1 KiB: "512 B", "1.00 KiB",
// "2.34 GiB", "117 MiB". A negative count reads as 0 B.
QString HumanSize(qint64 bytes);
// A speed: "12.3 MiB/s".
QString HumanRate(double bytesPerSecond);
// A time left, rounded up to the second: "0:07", "12:34", "1:02:03"; past
// 99 hours "more than 99 h". Empty while unknown (negative).
QString HumanDuration(qint64 milliseconds);
