#pragma once
// The program's pictures, drawn in code so that they stay sharp at any
// device pixel ratio. Pure white (255,255,255) in a window picture is the
// transparent colour of that window's shape, so the pictures use it only
// outside their outline.
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QRegion>
#include <QSize>

class QWidget;

namespace velumo {

// The main window's background, 722 x 439 logical pixels.
inline constexpr QSize kBackgroundSize{722, 439};
// The popup's background, 181 x 107 logical pixels.
inline constexpr QSize kPopupSize{181, 107};

QImage backgroundPicture(qreal devicePixelRatio = 1.0);
QImage popupPicture(qreal devicePixelRatio = 1.0);

// The picture in `file` as RGB32, else `builtIn` at a ratio of 1;
// `usedBuiltIn` says which.
QImage pictureOrBuiltIn(const QString& file, QImage (*builtIn)(qreal), bool& usedBuiltIn);

// The window shape cut from a picture (taken at its own pixel size): a
// rectangle as wide as the picture rounded down to a multiple of 4 pixels,
// minus every pure-white pixel.
QRegion windowShape(const QImage& picture);

// Whether the platform cuts a window to a mask. Only X11 does: elsewhere
// (Wayland, offscreen) the window is drawn on a transparent background,
// clipped to its shape.
bool platformShapesWindows();
// Gives `window` the shape of `picture` in whichever way the platform
// supports (before the window is first shown); returns the region that
// painting is to be clipped to (empty: no clip needed).
QRegion shapeWindow(QWidget& window, const QImage& picture);

// The image buttons: three equal images side by side (normal, pressed,
// hover), each of the logical size given.
enum class ButtonPicture {
    ChooseFiles,  // 68 x 23
    Send,         // 68 x 23
    Settings,     // 68 x 23
    Close,        // 31 x 17
    HomePage,     // 22 x 18
    Navigation,   // 22 x 18
};
QSize buttonPictureSize(ButtonPicture which);
QPixmap buttonStrip(ButtonPicture which, qreal devicePixelRatio = 1.0);

// The user list's small images, 17 x 17: 0 for other hosts, 1 for the own
// machine.
inline constexpr int kUserImageSize = 17;
QPixmap userListImage(int index, qreal devicePixelRatio = 1.0);
QIcon userListIcon(int index);

// The program icon at the usual sizes from 16 to 256.
QIcon programIcon();
QPixmap programIconPixmap(int size, qreal devicePixelRatio = 1.0);

}  // namespace velumo
