/*
 * Paints a cell normally, then its grid lines on top, so that a selection background cannot cover
 * them; the painter's pen is restored afterwards.
 */
#include "ui/grid_line_delegate.h"

#include <QPainter>

namespace velumo {

void GridLineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyledItemDelegate::paint(painter, option, index);
    painter->save();
    painter->setPen(QColor(0xd2, 0xce, 0xb6));
    painter->drawLine(option.rect.topRight(), option.rect.bottomRight());
    painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
    painter->restore();
}

}  // namespace velumo
