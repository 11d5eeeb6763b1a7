#include "ProgressBar.h"

#include "HumanUnits.h"
#include "Output.h"
#include "Terminal.h"

#include <QByteArray>

#include <cstdio>

namespace {

// Below this a name says too little to be worth its room.
constexpr int kShortestName = 8;
const QChar kEllipsis(0x2026);

// The name's start and end, the middle replaced by an ellipsis.
QString Shortened(const QString& name, int room)
{
    if (name.size() <= room)
        return name;
    const int head = (room - 1) / 3;
    return name.left(head) + kEllipsis + name.right(room - 1 - head);
}

} // namespace

ProgressBar::~ProgressBar() { Clear(); }

bool ProgressBar::Enabled()
{
    static const bool enabled = StderrTakesControlCodes();
    return enabled;
}

QString ProgressBar::Line(const zentorq::PyloBatchProgress& progress, int filesDone, int filesTotal,
                          const QString& file, int columns)
{
    const qint64 done = progress.BytesDone();
    const qint64 total = progress.bytesTotal;
    // In double: a count of bytes times 1000 can pass qint64's range.
    const int permille = total > 0 ? int(qBound(0.0, double(done) * 1000.0 / double(total), 1000.0)) : 1000;
    constexpr int barWidth = 30;
    const int filled = permille * barWidth / 1000;
    QString line =
        QLatin1Char('[') + QString(filled, QLatin1Char('#')) + QString(barWidth - filled, QLatin1Char('.')) +
        QStringLiteral("] %1%  %2 / %3").arg(permille / 10.0, 5, 'f', 1).arg(HumanSize(done), HumanSize(total));
    if (progress.bytesPerSecond > 0)
        line += QStringLiteral("  ") + HumanRate(progress.bytesPerSecond);
    if (progress.msLeft > 0 && progress.bytesPerSecond > 0)
        line += QStringLiteral("  %1 left").arg(HumanDuration(progress.msLeft));
    line += QStringLiteral("  %1 of %2 files").arg(filesDone).arg(filesTotal);
    const int room = columns - 1 - int(line.size()) - 2;
    if (!file.isEmpty() && room >= kShortestName)
        line += QStringLiteral("  ") + Shortened(Output::Escaped(file), room);
    return line.left(qMax(columns - 1, 0));
}

void ProgressBar::Update(const zentorq::PyloBatchProgress& progress, int filesDone, int filesTotal, const QString& file)
{
    if (!Enabled() || progress.bytesTotal <= 0)
        return;
    const QString line = Line(progress, filesDone, filesTotal, file, StderrColumns());
    // Only a change is drawn: a fast batch must not flood the terminal.
    if (m_drawn && line == m_line)
        return;
    m_line = line;
    // Through the terminal layer, so a console shows the file's name as it is.
    WriteText(stderr, "\r" + line.toUtf8() + "\033[K");
    m_drawn = true;
}

void ProgressBar::Clear()
{
    if (!m_drawn)
        return;
    WriteText(stderr, "\r\033[K");
    m_drawn = false;
    m_line.clear();
}
