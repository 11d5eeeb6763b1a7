#pragma once

#include <QString>

// A one-line progress bar on stderr, drawn only when stderr is a terminal, so
// logs and pipes never see it.
class ProgressBar {
public:
    ProgressBar() = default;
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void Update(qint64 done, qint64 total, const QString& label);
    // Clears the line, so the next output starts on a clean one.
    void Clear();

    static bool Enabled();

private:
    QString m_label;
    int m_shownPermille = -1;
    bool m_drawn = false;
};
