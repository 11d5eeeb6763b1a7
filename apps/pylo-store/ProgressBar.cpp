#include "ProgressBar.h"

#include "Output.h"
#include "Terminal.h"

#include <QByteArray>

#include <cstdio>

ProgressBar::~ProgressBar() { Clear(); }

bool ProgressBar::Enabled()
{
    static const bool enabled = StderrTakesControlCodes();
    return enabled;
}

void ProgressBar::Update(qint64 done, qint64 total, const QString& label)
{
    if (!Enabled() || total <= 0)
        return;
    const int permille = int(qBound<qint64>(0, done * 1000 / total, 1000));
    // Redrawn per tenth of a percent at most: a fast upload must not flood the terminal.
    if (permille == m_shownPermille && label == m_label)
        return;
    m_shownPermille = permille;
    m_label = label;
    constexpr int width = 30;
    const int filled = permille * width / 1000;
    const QByteArray bar = QByteArray(filled, '#') + QByteArray(width - filled, '.');
    char figures[96];
    std::snprintf(figures, sizeof(figures), "] %5.1f%% %8.1f / %.1f MiB  ", permille / 10.0,
                  static_cast<double>(done) / 1048576.0, static_cast<double>(total) / 1048576.0);
    // Through the terminal layer, so a console shows the file's name as it is.
    QByteArray line = "\r[" + bar;
    line += figures;
    line += Output::Escaped(m_label).toUtf8() + "\033[K";
    WriteText(stderr, line);
    m_drawn = true;
}

void ProgressBar::Clear()
{
    if (!m_drawn)
        return;
    WriteText(stderr, "\r\033[K");
    m_drawn = false;
    m_shownPermille = -1;
}
