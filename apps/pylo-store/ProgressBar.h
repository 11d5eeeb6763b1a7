#pragma once

#include "PyloUpload/PyloBatchProgress.h"

#include <QString>

// A one-line progress bar on stderr, drawn only when stderr is a terminal, so
// logs and pipes never see it.
class ProgressBar {
public:
    ProgressBar() = default;
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // filesDone of filesTotal: ended however, whatever order they are printed in.
    // file: one being sent, shown as far as the terminal's width leaves room.
    void Update(const zentorq::PyloBatchProgress& progress, int filesDone, int filesTotal, const QString& file);
    // Clears the line, so the next output starts on a clean one.
    void Clear();

    static bool Enabled();
    // The line as drawn, at most columns - 1 characters (the last column would
    // wrap on some terminals); the file name loses its middle first.
    static QString Line(const zentorq::PyloBatchProgress& progress, int filesDone, int filesTotal, const QString& file,
                        int columns);

private:
    QString m_line;
    bool m_drawn = false;
};
