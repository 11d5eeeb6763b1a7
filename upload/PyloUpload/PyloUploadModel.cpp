/*
 * Presents the queue's files as table rows without copying their state: data() asks the queue
 * afresh each time, and the queue's signals only tell the views which cells to ask for again. The
 * one thing kept here is m_rows, the number of rows the views have been told of. It changes only
 * between the begin and end calls of a reset or an insertion, as Qt's model contract demands.
 */
#include "PyloUpload/PyloUploadModel.h"

#include "PyloUpload/PyloUploadQueue.h"

#include <QFileInfo>
#include <QLocale>

namespace zentorq {

PyloUploadModel::PyloUploadModel(PyloUploadQueue* queue, QObject* parent) : QAbstractTableModel(parent), m_queue(queue)
{
    // Files the queue already holds were announced before this model listened, so they are counted
    // here.
    m_rows = queue->Count();
    connect(queue, &PyloUploadQueue::filesAdded, this, &PyloUploadModel::OnFilesAdded);
    // Columns are given as a range: from phase to result takes in progress too, which goes blank
    // or starts over when the phase changes.
    connect(queue, &PyloUploadQueue::started, this, [this](int row) { RowChanged(row, PhaseColumn, ResultColumn); });
    connect(queue, &PyloUploadQueue::phaseChanged, this,
            [this](int row, PyloUploadPhase) { RowChanged(row, PhaseColumn, ResultColumn); });
    connect(queue, &PyloUploadQueue::fileProgress, this,
            [this](int row, qint64, qint64) { RowChanged(row, ProgressColumn, ProgressColumn); });
    connect(queue, &PyloUploadQueue::finished, this,
            [this](int row, const PyloUploadResult&) { RowChanged(row, PhaseColumn, ResultColumn); });
}

void PyloUploadModel::OnFilesAdded(int first, int count)
{
    // A new batch and the first files added to an empty queue both start at row 0, and count is
    // then the whole table. A reset also serves an empty batch, where no rows could be inserted.
    if (first == 0) {
        beginResetModel();
        m_rows = count;
        endResetModel();
        return;
    }
    if (count <= 0)
        return;
    // Qt takes the last row inclusive: 3 files added to 5 give first 5, rows 5 to 7, and m_rows 8.
    beginInsertRows(QModelIndex(), first, first + count - 1);
    m_rows = first + count;
    endInsertRows();
}

void PyloUploadModel::RowChanged(int row, int firstColumn, int lastColumn)
{
    // A row the views do not know of yet must not be reported as changed.
    if (row < 0 || row >= m_rows)
        return;
    emit dataChanged(index(row, firstColumn), index(row, lastColumn));
}

int PyloUploadModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_rows; }

int PyloUploadModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant PyloUploadModel::data(const QModelIndex& index, int role) const
{
    // The queue alters its list before it emits filesAdded, so its count and m_rows can differ for
    // a moment; the row must be within both. m_queue turns null when the queue is destroyed, and
    // the remaining rows then show nothing.
    if (!m_queue || !index.isValid() || index.row() >= m_rows || index.row() >= m_queue->Count())
        return QVariant();
    const int row = index.row();
    const PyloUploadPhase phase = m_queue->Phase(row);
    const bool done = m_queue->IsDone(row);
    const PyloUploadResult& result = m_queue->Result(row);
    const qint64 size = m_queue->FileSize(row);
    // -1 means no percentage and leaves the progress cell blank: while waiting, looking up,
    // requesting a policy or retrying, and after a failure.
    int percent = -1;
    if (done)
        percent = result.Succeeded() ? 100 : -1;
    else if (phase == PyloUploadPhase::Hashing || phase == PyloUploadPhase::Sending)
        percent = size > 0 ? int(m_queue->FileBytesDone(row) * 100 / size) : 100;

    switch (role) {
    case PercentRole: return percent;
    case PhaseRole: return int(phase);
    // Until the file is done its result is only a placeholder, so the error roles give neutral
    // values.
    case ErrorKindRole: return int(done ? result.errorKind : PyloUploadError::None);
    case RetryMayHelpRole: return done && result.retryMayHelp;
    case FilePathRole: return m_queue->FilePath(row);
    case BytesRole: return size;
    case Qt::ToolTipRole:
        if (index.column() == FileColumn)
            return m_queue->FilePath(row);
        // The cell has room for a short text only; the tooltip carries the object key or the full
        // error message.
        if (index.column() == ResultColumn && done)
            return result.Succeeded() ? result.objectKey : result.error;
        return QVariant();
    case Qt::TextAlignmentRole:
        return index.column() == SizeColumn || index.column() == ProgressColumn
                   ? QVariant(int(Qt::AlignRight | Qt::AlignVCenter))
                   : QVariant();
    case Qt::DisplayRole:
        switch (index.column()) {
        case FileColumn: return QFileInfo(m_queue->FilePath(row)).fileName();
        case SizeColumn: return SizeText(size);
        case PhaseColumn: return PhaseText(phase);
        case ProgressColumn: return percent < 0 ? QString() : QStringLiteral("%1 %").arg(percent);
        case ResultColumn: return done ? ResultText(result) : QString();
        default: return QVariant();
        }
    default: return QVariant();
    }
}

QVariant PyloUploadModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // The base class numbers the rows from 1 in the vertical header.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case FileColumn: return QStringLiteral("File");
    case SizeColumn: return QStringLiteral("Size");
    case PhaseColumn: return QStringLiteral("Phase");
    case ProgressColumn: return QStringLiteral("Progress");
    case ResultColumn: return QStringLiteral("Result");
    default: return QVariant();
    }
}

QString PyloUploadModel::PhaseText(PyloUploadPhase phase)
{
    switch (phase) {
    case PyloUploadPhase::Waiting: return QStringLiteral("waiting");
    case PyloUploadPhase::Hashing: return QStringLiteral("hashing");
    case PyloUploadPhase::LookingUp: return QStringLiteral("looking up");
    case PyloUploadPhase::RequestingPolicy: return QStringLiteral("requesting a policy");
    case PyloUploadPhase::Sending: return QStringLiteral("sending");
    case PyloUploadPhase::Retrying: return QStringLiteral("retrying");
    case PyloUploadPhase::Done: return QStringLiteral("done");
    }
    // The switch has no default, so a compiler can warn when a new phase lacks a text; only a
    // value outside the enum gets here.
    return QString();
}

QString PyloUploadModel::ErrorKindText(PyloUploadError kind)
{
    switch (kind) {
    case PyloUploadError::None: return QString();
    case PyloUploadError::NotSignedIn: return QStringLiteral("not signed in");
    case PyloUploadError::Refused: return QStringLiteral("refused");
    case PyloUploadError::NotFound: return QStringLiteral("file not found");
    case PyloUploadError::NotRegularFile: return QStringLiteral("not a regular file");
    case PyloUploadError::Unreadable: return QStringLiteral("cannot read the file");
    case PyloUploadError::TooLarge: return QStringLiteral("too large");
    case PyloUploadError::ChangedWhileUploading: return QStringLiteral("changed while uploading");
    case PyloUploadError::StorageFull: return QStringLiteral("storage full");
    case PyloUploadError::StorageUnavailable: return QStringLiteral("storage unavailable");
    case PyloUploadError::ServiceUnavailable: return QStringLiteral("store unavailable");
    case PyloUploadError::Timeout: return QStringLiteral("timed out");
    case PyloUploadError::BadAnswer: return QStringLiteral("unusable answer");
    case PyloUploadError::Aborted: return QStringLiteral("cancelled");
    }
    return QString();
}

QString PyloUploadModel::ResultText(const PyloUploadResult& result)
{
    if (result.Succeeded())
        return result.alreadyStored ? QStringLiteral("already stored") : QStringLiteral("stored");
    return ErrorKindText(result.errorKind);
}

// The C locale keeps the text the same whatever the user's settings: 1536 bytes reads "1.5 KiB".
QString PyloUploadModel::SizeText(qint64 bytes) { return QLocale::c().formattedDataSize(bytes, 1); }

} // namespace zentorq
