#pragma once

#include "PyloUpload/PyloBatchProgress.h"
#include "PyloUpload/PyloUploadModel.h"
#include "PyloUpload/PyloUploadQueue.h"

#include <QMainWindow>

class QLabel;
class QProgressBar;
class QPushButton;
class QTableView;
class StallProbe;

// The window an application would show: the files with their phase, a bar
// each and their result; the batch's bar with speed and time left; Add files,
// Cancel (the selected files) and Retry failed.
class UploaderWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit UploaderWindow(QWidget* parent = nullptr);

    zentorq::PyloUploadQueue& Queue() { return m_queue; }
    zentorq::PyloUploadModel& Model() { return *m_model; }
    QTableView& View() { return *m_view; }
    StallProbe& Probe() { return *m_probe; }
    QPushButton& CancelButton() { return *m_cancel; }
    QPushButton& RetryButton() { return *m_retry; }
    QString BatchText() const;

public slots:
    // What "Add files" does once the files are chosen.
    void AddFiles(const QStringList& paths);

private:
    void ChooseFiles();
    void CancelSelected();
    void ShowBatch(const zentorq::PyloBatchProgress& progress);
    void UpdateButtons();

    zentorq::PyloUploadQueue m_queue;
    zentorq::PyloUploadModel* m_model = nullptr;
    QTableView* m_view = nullptr;
    QProgressBar* m_batchBar = nullptr;
    QLabel* m_batchLabel = nullptr;
    QPushButton* m_add = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_retry = nullptr;
    StallProbe* m_probe = nullptr;
};
