/*
 * Builds the shared font and converts dialog units to whole pixels.
 */
#include "ui/ui_style.h"

#include <QStringList>
#include <cmath>

namespace velumo {

QFont yaheiFont(qreal points) {
    QFont font;
    font.setFamilies({QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei"),
                      QStringLiteral("Noto Sans CJK SC")});
    font.setPointSizeF(points);
    return font;
}

int dialogX(int units) { return static_cast<int>(std::lround(units * 1.5)); }
int dialogY(int units) { return static_cast<int>(std::lround(units * 1.625)); }

// Edges are rounded, not sizes, so adjoining rectangles meet: x = 1, w = 1 runs from 2 to 3, one
// pixel wide, though dialogX(1) is 2.
QRect dialogRect(int x, int y, int w, int h) {
    const int left = dialogX(x);
    const int top = dialogY(y);
    return QRect(left, top, dialogX(x + w) - left, dialogY(y + h) - top);
}

}  // namespace velumo
