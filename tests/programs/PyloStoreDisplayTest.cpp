// What pylo-store shows a person: sizes, speeds, times left and the progress
// line, as text for a given state (the drawing itself needs a terminal).

#include "HumanUnits.h"
#include "ProgressBar.h"

#include <gtest/gtest.h>

namespace {

QString S(const char* text) { return QString::fromUtf8(text); }

TEST(HumanUnits, SizesTakeBinaryUnitsAndThreeDigits)
{
    const struct {
        qint64 bytes;
        const char* text;
    } cases[] = {
        {-5, "0 B"},
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},
        {10234, "9.99 KiB"},
        {10235, "10.0 KiB"}, // 9.995 KiB rounds up into the next width
        {102400, "100 KiB"},
        {1048063, "1023 KiB"},
        {1048064, "1.00 MiB"}, // 1023.5 KiB would read 1024 KiB
        {2516612646, "2.34 GiB"},
        {qint64(1) << 50, "1.00 PiB"},
        {std::numeric_limits<qint64>::max(), "8.00 EiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HumanSize(c.bytes), S(c.text)) << c.bytes;
    EXPECT_EQ(HumanRate(12.3 * 1048576), S("12.3 MiB/s"));
    EXPECT_EQ(HumanRate(-1), S("0 B/s"));
    EXPECT_EQ(HumanRate(1.0 / 0.0), S("0 B/s"));
}

TEST(HumanUnits, TimesLeftRoundUpToTheSecond)
{
    const struct {
        qint64 ms;
        const char* text;
    } cases[] = {
        {-1, ""},
        {0, "0:00"},
        {1, "0:01"}, // never "0:00" while something is left
        {59999, "1:00"},
        {61000, "1:01"},
        {3599000, "59:59"},
        {3600000, "1:00:00"},
        {3723000, "1:02:03"},
        {99 * 3600000LL, "99:00:00"},
        {99 * 3600000LL + 1, "more than 99 h"},
        {std::numeric_limits<qint64>::max(), "more than 99 h"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HumanDuration(c.ms), S(c.text)) << c.ms;
}

zentorq::PyloBatchProgress Progress(qint64 sent, qint64 total, double rate, qint64 msLeft)
{
    zentorq::PyloBatchProgress progress;
    progress.bytesTotal = total;
    progress.bytesSent = sent;
    progress.bytesPerSecond = rate;
    progress.msLeft = msLeft;
    return progress;
}

TEST(ProgressLine, SaysSpeedTimeLeftFilesDoneAndTheFileSent)
{
    const auto progress = Progress(2261766963, 2516582400, 48.2 * 1048576, 5100);
    const QString head = S("[##########################....]  89.8%  2.11 GiB / 2.34 GiB  48.2 MiB/s  0:06 left  "
                           "1565 of 2006 files");
    EXPECT_EQ(ProgressBar::Line(progress, 1565, 2006, S("parts/big.step"), 200), head + S("  parts/big.step"));
    // Nothing sent yet: no speed to tell, nor a time left.
    EXPECT_EQ(ProgressBar::Line(Progress(0, 1024, 0, -1), 0, 3, QString(), 200),
              S("[..............................]   0.0%  0 B / 1.00 KiB  0 of 3 files"));
    // Not 100% until every byte is done.
    EXPECT_TRUE(ProgressBar::Line(Progress(999999, 1000000, 1, 1), 0, 1, QString(), 200).contains(S(" 99.9%")));
    EXPECT_TRUE(ProgressBar::Line(Progress(0, 0, 0, -1), 0, 0, QString(), 200).contains(S("100.0%")));
}

TEST(ProgressLine, FitsTheTerminalByShorteningTheNameInTheMiddle)
{
    const auto progress = Progress(1048576, 2097152, 1048576, 1000);
    const QString name = S("parts/assemblies/left-wing/ribs/rib-0042-revision-c.step");
    const QString bare = ProgressBar::Line(progress, 1, 4, QString(), 1000);
    for (const int columns : {int(bare.size()) + 3 + int(name.size()), int(bare.size()) + 30, int(bare.size()) + 11}) {
        const QString line = ProgressBar::Line(progress, 1, 4, name, columns);
        EXPECT_EQ(line.size(), columns - 1) << columns;
        EXPECT_TRUE(line.startsWith(bare + S("  "))) << line.toStdString();
        const QString shown = line.mid(bare.size() + 2);
        if (shown.size() < name.size()) {
            ASSERT_EQ(shown.count(QChar(0x2026)), 1) << shown.toStdString();
            const int cut = int(shown.indexOf(QChar(0x2026)));
            EXPECT_TRUE(name.startsWith(shown.left(cut))) << shown.toStdString();
            EXPECT_TRUE(name.endsWith(shown.mid(cut + 1))) << shown.toStdString();
            EXPECT_TRUE(shown.endsWith(S(".step"))) << shown.toStdString();
        } else {
            EXPECT_EQ(shown, name);
        }
    }
    // Too little room for a name worth reading: none, and the rest cut to fit.
    EXPECT_EQ(ProgressBar::Line(progress, 1, 4, name, int(bare.size()) + 5), bare);
    EXPECT_EQ(ProgressBar::Line(progress, 1, 4, name, 20), bare.left(19));
    EXPECT_EQ(ProgressBar::Line(progress, 1, 4, name, 0), QString());
    // A name is escaped before it is measured: a newline must not break the line.
    EXPECT_TRUE(ProgressBar::Line(progress, 1, 4, S("a\nb"), 1000).endsWith(S("  a\\nb")));
}

} // namespace
