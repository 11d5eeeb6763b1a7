#pragma once

#include <QStyledItemDelegate>

// Draws the model's PercentRole as a progress bar, and nothing before it moved.
class ProgressDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
