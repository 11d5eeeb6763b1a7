/*
 * Paints a table cell as a progress bar in the application's style, from the percentage the model
 * holds for it.
 */
#include "ProgressDelegate.h"

#include "PyloUpload/PyloUploadModel.h"

#include <QApplication>
#include <QStyle>
#include <QStyleOptionProgressBar>

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const int percent = index.data(zentorq::PyloUploadModel::PercentRole).toInt();
    // A negative percentage stands for no progress yet; 0 already draws an empty bar.
    if (percent < 0) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionProgressBar bar;
    // The margin keeps bars in neighbouring rows apart.
    bar.rect = option.rect.adjusted(2, 2, -2, -2);
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = percent;
    bar.text = QStringLiteral("%1 %").arg(percent);
    bar.textVisible = true;
    bar.state = option.state | QStyle::State_Horizontal;
    QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
}
