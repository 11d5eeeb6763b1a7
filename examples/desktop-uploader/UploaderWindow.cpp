/*
 * Shows an upload queue as a table with a bar for the whole batch, and turns clicks into calls on
 * the queue. Files go from the dialog or a caller through AddFiles to the queue; its state comes
 * back by signals, with the model feeding the table, ShowBatch the bar and label, and
 * UpdateButtons the buttons. Table rows double as queue indexes, so a sorting or filtering model
 * in between would make Cancel hit the wrong files.
 */
#include "UploaderWindow.h"

#include "ProgressDelegate.h"
#include "StallProbe.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

using zentorq::PyloBatchProgress;
using zentorq::PyloUploadModel;

namespace {

// Rounds up to whole seconds, so time left never shows as 0:00 while some remains: 1 ms gives
// 0:01, 61001 ms gives 1:02, and 3599500 ms becomes 3600 s and so 1 h 0 min.
QString Duration(qint64 ms)
{
    const qint64 seconds = (ms + 999) / 1000;
    if (seconds >= 3600)
        return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg((seconds % 3600) / 60);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

UploaderWindow::UploaderWindow(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Desktop uploader"));
    m_probe = new StallProbe(this);
    m_model = new PyloUploadModel(&m_queue, this);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    m_view = new QTableView(central);
    m_view->setModel(m_model);
    // The view does not take ownership of a delegate, so it is made the view's child.
    m_view->setItemDelegateForColumn(PyloUploadModel::ProgressColumn, new ProgressDelegate(m_view));
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_view->verticalHeader()->setVisible(false);
    m_view->verticalHeader()->setDefaultSectionSize(22);
    m_view->horizontalHeader()->setStretchLastSection(true);
    m_view->setColumnWidth(PyloUploadModel::FileColumn, 220);
    m_view->setColumnWidth(PyloUploadModel::SizeColumn, 90);
    m_view->setColumnWidth(PyloUploadModel::PhaseColumn, 140);
    m_view->setColumnWidth(PyloUploadModel::ProgressColumn, 160);
    layout->addWidget(m_view);

    auto* batch = new QHBoxLayout;
    m_batchBar = new QProgressBar(central);
    // Thousandths rather than bytes: the bar holds int values, which a batch of 2 GiB would
    // overflow.
    m_batchBar->setRange(0, 1000);
    m_batchBar->setValue(0);
    m_batchBar->setFormat(QStringLiteral("%p %"));
    m_batchLabel = new QLabel(central);
    m_batchLabel->setMinimumWidth(380);
    batch->addWidget(m_batchBar, 1);
    batch->addWidget(m_batchLabel);
    layout->addLayout(batch);

    auto* buttons = new QHBoxLayout;
    m_add = new QPushButton(QStringLiteral("Add files..."), central);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), central);
    m_retry = new QPushButton(QStringLiteral("Retry failed"), central);
    buttons->addWidget(m_add);
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_retry);
    layout->addLayout(buttons);
    setCentralWidget(central);
    resize(900, 560);

    connect(m_add, &QPushButton::clicked, this, &UploaderWindow::ChooseFiles);
    connect(m_cancel, &QPushButton::clicked, this, &UploaderWindow::CancelSelected);
    connect(m_retry, &QPushButton::clicked, this, [this] { m_queue.RetryFailed(); });
    connect(&m_queue, &zentorq::PyloUploadQueue::batchProgress, this, &UploaderWindow::ShowBatch);
    connect(&m_queue, &zentorq::PyloUploadQueue::finished, this, &UploaderWindow::UpdateButtons);
    connect(&m_queue, &zentorq::PyloUploadQueue::allFinished, this, &UploaderWindow::UpdateButtons);
    // This selection model came with setModel above; another setModel would replace it and leave
    // this connection on the old one.
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this, &UploaderWindow::UpdateButtons);
    // Fills the label and sets the buttons once by hand, as no signal has come yet.
    ShowBatch(m_queue.Progress());
    UpdateButtons();
}

void UploaderWindow::AddFiles(const QStringList& paths)
{
    // A file dialog that was cancelled gives an empty list and ends here.
    if (paths.isEmpty())
        return;
    m_queue.Add(paths);
    UpdateButtons();
}

void UploaderWindow::ChooseFiles() { AddFiles(QFileDialog::getOpenFileNames(this, QStringLiteral("Files to upload"))); }

void UploaderWindow::CancelSelected()
{
    // selectedRows() returns its own list, so signals set off by Cancel cannot change what the
    // loop walks over.
    for (const QModelIndex& row : m_view->selectionModel()->selectedRows())
        m_queue.Cancel(row.row());
}

QString UploaderWindow::BatchText() const { return m_batchLabel->text(); }

void UploaderWindow::ShowBatch(const PyloBatchProgress& progress)
{
    const qint64 done = progress.BytesDone();
    // Multiplied before dividing, in 64 bits: 64 MiB of 256 MiB gives 250, where dividing first
    // would give 0. An empty batch shows 0 instead of dividing by zero.
    m_batchBar->setValue(progress.bytesTotal > 0 ? int(done * 1000 / progress.bytesTotal) : 0);
    QString text = QStringLiteral("%1 of %2 files").arg(progress.filesDone).arg(progress.filesTotal);
    if (progress.filesFailed > 0)
        text += QStringLiteral(" (%1 failed)").arg(progress.filesFailed);
    text += QStringLiteral(", %1 sent").arg(PyloUploadModel::SizeText(progress.bytesSent));
    if (progress.bytesSkipped > 0)
        text += QStringLiteral(", %1 already stored").arg(PyloUploadModel::SizeText(progress.bytesSkipped));
    if (progress.bytesPerSecond > 0)
        text += QStringLiteral(", %1/s").arg(PyloUploadModel::SizeText(qint64(progress.bytesPerSecond)));
    // An estimate appears only while the queue runs, so none lingers after the last file.
    if (progress.msLeft > 0 && m_queue.IsRunning())
        text += QStringLiteral(", %1 left").arg(Duration(progress.msLeft));
    m_batchLabel->setText(text);
}

void UploaderWindow::UpdateButtons()
{
    // One unfinished row in the selection is enough; with nothing selected the button stays off.
    bool cancellable = false;
    for (const QModelIndex& row : m_view->selectionModel()->selectedRows())
        cancellable = cancellable || !m_queue.IsDone(row.row());
    m_cancel->setEnabled(cancellable);
    const auto& progress = m_queue.Progress();
    m_retry->setEnabled(progress.filesFailed > 0);
}
