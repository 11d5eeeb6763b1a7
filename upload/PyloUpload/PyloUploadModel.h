#pragma once

#include "PyloUpload/PyloUploadPhase.h"
#include "PyloUpload/PyloUploadResult.h"
#include "pyloupload_export.h"

#include <QAbstractTableModel>
#include <QPointer>

namespace zentorq {

class PyloUploadQueue;

// A table over a queue's files, one row each, for a QTableView as it is:
// file, size, phase, progress (of the current phase: the hash, then the post)
// and result. Follows the queue's signals; rows are added as the queue's
// files are, and a new batch (Start()) resets the model.
class PYLOUPLOAD_EXPORT PyloUploadModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { FileColumn, SizeColumn, PhaseColumn, ProgressColumn, ResultColumn, ColumnCount };
    enum Role {
        PercentRole = Qt::UserRole + 1, // int 0..100 of the current phase; -1 before anything moved
        PhaseRole,                      // int of PyloUploadPhase
        ErrorKindRole,                  // int of PyloUploadError; None while running and on success
        RetryMayHelpRole,               // bool
        FilePathRole,                   // QString, the path as given
        BytesRole                       // qint64, the file's size
    };

    explicit PyloUploadModel(PyloUploadQueue* queue, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Short English texts, as the model shows them.
    static QString PhaseText(PyloUploadPhase phase);
    static QString ErrorKindText(PyloUploadError kind);
    static QString ResultText(const PyloUploadResult& result);
    static QString SizeText(qint64 bytes);

private:
    void OnFilesAdded(int first, int count);
    void RowChanged(int row, int firstColumn, int lastColumn);

    QPointer<PyloUploadQueue> m_queue;
    int m_rows = 0;
};

} // namespace zentorq
