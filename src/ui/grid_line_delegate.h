#pragma once
// Cells with grid lines on their right and bottom edges, as the report
// lists of the program draw them.
#include <QStyledItemDelegate>

namespace velumo {

class GridLineDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace velumo
