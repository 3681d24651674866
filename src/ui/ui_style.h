#pragma once
// The look shared by every window of the program: its colours, its fonts and
// the dialog units in which the layouts are given.
#include <QColor>
#include <QFont>
#include <QRect>
#include <QRgb>

namespace velumo {

inline constexpr QRgb kPanelRgb = qRgb(236, 233, 216);
inline constexpr QRgb kTextRgb = qRgb(111, 118, 92);
inline constexpr QRgb kWhiteRgb = qRgb(255, 255, 255);
inline constexpr QRgb kRedRgb = qRgb(255, 0, 0);

// "微软雅黑" where it is installed, else the CJK face every Debian desktop
// with fonts-noto-cjk has.
QFont yaheiFont(qreal points);

// Dialog units of the 8-point dialog font at 96 dpi: a horizontal unit is
// 1.5 px, a vertical one 1.625 px. Qt scales logical pixels by the device
// pixel ratio itself.
int dialogX(int units);
int dialogY(int units);
QRect dialogRect(int x, int y, int w, int h);

}  // namespace velumo
