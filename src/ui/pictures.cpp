#include "ui/pictures.h"

#include <QCoreApplication>
#include <QBitmap>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QWidget>
#include <QtMath>

#include "ui/ui_style.h"

namespace velumo {
namespace {

// The greens and beiges of the program, around the panel colour
// RGB(236,233,216) and the text colour RGB(111,118,92).
const QColor kBandTop(0x9d, 0xae, 0x6e);
const QColor kBandBottom(0x6b, 0x7b, 0x44);
const QColor kOutline(0x53, 0x5f, 0x37);
const QColor kBodyTop(0xf3, 0xf0, 0xe1);
const QColor kBodyBottom(0xe2, 0xde, 0xc8);
// The same value as the text colour, 111,118,92; it is the ink of the small buttons at rest.
const QColor kOlive(0x6f, 0x76, 0x5c);
const QColor kDarkOlive(0x46, 0x50, 0x2c);

// Allocates logical size times ratio in device pixels, then sets the ratio so that painters keep
// using logical units: 722 x 439 at 2.0 is 1444 x 878 pixels. The fill matters, since a new QImage
// holds uninitialised data.
QImage blankImage(QSize logical, qreal dpr, QImage::Format format, QColor fill) {
    QImage image(logical * dpr, format);
    image.setDevicePixelRatio(dpr);
    image.fill(fill);
    return image;
}

// A paper plane in the square `box`: the sign of sending all through the
// program.
void drawPaperPlane(QPainter& p, const QRectF& box, const QColor& body, const QColor& fold) {
    // Maps fractions of the box to painter coordinates, so the plane scales with whatever square
    // it is given.
    auto at = [&](qreal x, qreal y) { return QPointF(box.left() + x * box.width(), box.top() + y * box.height()); };
    QPainterPath wing;
    wing.moveTo(at(0.04, 0.46));
    wing.lineTo(at(0.96, 0.06));
    wing.lineTo(at(0.60, 0.92));
    wing.lineTo(at(0.43, 0.62));
    wing.closeSubpath();
    p.fillPath(wing, body);
    // The fold shares the nose (0.96, 0.06) and the notch (0.43, 0.62) with the wing and is
    // painted over it. Where the colours are translucent, as in the background picture, the
    // overlap looks denser.
    QPainterPath under;
    under.moveTo(at(0.43, 0.62));
    under.lineTo(at(0.96, 0.06));
    under.lineTo(at(0.46, 0.90));
    under.closeSubpath();
    p.fillPath(under, fold);
}

void drawFolderPlus(QPainter& p, const QRectF& box, const QColor& colour) {
    QPainterPath folder;
    const qreal x = box.left(), y = box.top(), w = box.width(), h = box.height();
    folder.moveTo(x, y + h * 0.18);
    folder.lineTo(x + w * 0.38, y + h * 0.18);
    folder.lineTo(x + w * 0.48, y + h * 0.30);
    folder.lineTo(x + w, y + h * 0.30);
    folder.lineTo(x + w, y + h * 0.92);
    folder.lineTo(x, y + h * 0.92);
    folder.closeSubpath();
    p.fillPath(folder, colour);
    QPen pen(Qt::white, w * 0.13, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    // The folder's body runs from 0.30 to 0.92 of the height, so 0.61 is its middle and the plus
    // sits centred below the tab.
    const QPointF c(x + w * 0.5, y + h * 0.61);
    p.drawLine(QPointF(c.x() - w * 0.2, c.y()), QPointF(c.x() + w * 0.2, c.y()));
    p.drawLine(QPointF(c.x(), c.y() - h * 0.2), QPointF(c.x(), c.y() + h * 0.2));
    // Later shapes drawn with this painter would otherwise get the thick white outline.
    p.setPen(Qt::NoPen);
}

// The hole is painted in the given colour rather than cut out, so callers must pass one that
// matches what lies behind the gear.
void drawGear(QPainter& p, const QRectF& box, const QColor& colour, const QColor& hole) {
    const QPointF c = box.center();
    const qreal r = box.width() / 2;
    p.save();
    p.translate(c);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    // Eight teeth at 45 degree steps, each reaching from the rim at r inwards to r/2. The disc of
    // 0.72 r painted next covers their inner ends, leaving 0.28 r visible.
    for (int i = 0; i < 8; ++i) {
        p.save();
        p.rotate(i * 45.0);
        p.drawRoundedRect(QRectF(-r * 0.17, -r, r * 0.34, r * 0.5), r * 0.06, r * 0.06);
        p.restore();
    }
    p.drawEllipse(QPointF(0, 0), r * 0.72, r * 0.72);
    p.setBrush(hole);
    p.drawEllipse(QPointF(0, 0), r * 0.3, r * 0.3);
    p.restore();
}

void drawHouse(QPainter& p, const QRectF& box, const QColor& colour, const QColor& door) {
    const qreal x = box.left(), y = box.top(), w = box.width(), h = box.height();
    QPainterPath roof;
    roof.moveTo(x + w * 0.5, y);
    roof.lineTo(x + w, y + h * 0.46);
    roof.lineTo(x, y + h * 0.46);
    roof.closeSubpath();
    p.fillPath(roof, colour);
    // The walls begin at 0.44, slightly above the roof's lower edge at 0.46, so the overlap leaves
    // no antialiased seam between them.
    p.fillRect(QRectF(x + w * 0.16, y + h * 0.44, w * 0.68, h * 0.56), colour);
    p.fillRect(QRectF(x + w * 0.42, y + h * 0.64, w * 0.17, h * 0.36), door);
}

void drawCompass(QPainter& p, const QRectF& box, const QColor& colour, const QColor& needle) {
    const QPointF c = box.center();
    const qreal r = box.width() / 2;
    // The pen is centred on the ellipse: 0.88 r plus half of 0.2 r reaches 0.98 r, so the ring
    // stays inside the box.
    p.setPen(QPen(colour, r * 0.2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, r * 0.88, r * 0.88);
    p.setPen(Qt::NoPen);
    // Both needle halves share the short edge through the centre, from (-0.13, -0.13) to (0.13,
    // 0.13) times r, and point to opposite corners.
    QPainterPath north;
    north.moveTo(c.x() + r * 0.42, c.y() - r * 0.42);
    north.lineTo(c.x() + r * 0.13, c.y() + r * 0.13);
    north.lineTo(c.x() - r * 0.13, c.y() - r * 0.13);
    north.closeSubpath();
    p.fillPath(north, needle);
    QPainterPath south;
    south.moveTo(c.x() - r * 0.42, c.y() + r * 0.42);
    south.lineTo(c.x() + r * 0.13, c.y() + r * 0.13);
    south.lineTo(c.x() - r * 0.13, c.y() - r * 0.13);
    south.closeSubpath();
    p.fillPath(south, colour);
}

void drawCross(QPainter& p, const QRectF& box, const QColor& colour) {
    p.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(box.topLeft(), box.bottomRight());
    p.drawLine(box.topRight(), box.bottomLeft());
    p.setPen(Qt::NoPen);
}

QPainterPath roundedPath(const QRectF& r, qreal radius) {
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    return path;
}

// A light, slightly raised card under a list panel.
void drawPanel(QPainter& p, const QRect& r) {
    const QRectF card = QRectF(r).adjusted(0.5, 6.5, -0.5, -0.5);
    p.fillPath(roundedPath(card.translated(0, 1.2), 5), QColor(0x8a, 0x86, 0x66, 40));
    p.fillPath(roundedPath(card, 5), QColor(kPanelRgb));
}

// Pure white inside a window picture would cut a hole in the window's
// shape: inside the outline it becomes the nearest other colour.
void keepInsideOpaque(QImage& image, const QPainterPath& outline) {
    // The mask has the same pixel size and ratio as the image, so the outline lands on the same
    // pixels. Its painter has no antialiasing, so mask bytes are either 0 or 255.
    QImage inside(image.size(), QImage::Format_Grayscale8);
    inside.setDevicePixelRatio(image.devicePixelRatio());
    inside.fill(0);
    QPainter p(&inside);
    p.fillPath(outline, Qt::white);
    p.end();
    const QRgb kWhite = qRgb(255, 255, 255);
    for (int y = 0; y < image.height(); ++y) {
        // The QRgb access needs a 32-bit format, and the equality test needs alpha 255, which
        // Format_RGB32 provides. Both callers end their painter first, since scanLine() gives
        // direct write access to the pixels.
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        const uchar* mask = inside.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            if (mask[x] && row[x] == kWhite)
                row[x] = qRgb(254, 254, 254);
        }
    }
}

// Draws the outline and ends the painting of a window picture.
void finishWindowPicture(QPainter& p, QImage& image, const QPainterPath& outline) {
    p.setPen(QPen(kOutline, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(outline);
    p.end();
    keepInsideOpaque(image, outline);
}

enum State {
    kNormal = 0,
    kPressed = 1,
    kHover = 2
};

void drawTextButton(QPainter& p, const QRectF& cell, State state, ButtonPicture which) {
    const QRectF frame = cell.adjusted(0.5, 0.5, -0.5, -0.5);
    QLinearGradient fill(frame.topLeft(), frame.bottomLeft());
    QColor border(0x61, 0x6c, 0x40);
    QColor ink(0x4a, 0x54, 0x30);
    switch (state) {
    case kNormal:
        fill.setColorAt(0, QColor(0xfd, 0xfc, 0xf4));
        fill.setColorAt(1, QColor(0xe1, 0xde, 0xc6));
        break;
    case kHover:
        fill.setColorAt(0, QColor(0xfb, 0xfe, 0xee));
        fill.setColorAt(1, QColor(0xd6, 0xe6, 0xa8));
        border = QColor(0x4b, 0x58, 0x2a);
        ink = QColor(0x36, 0x40, 0x1c);
        break;
    case kPressed:
        fill.setColorAt(0, QColor(0xcc, 0xc8, 0xac));
        fill.setColorAt(1, QColor(0xe8, 0xe5, 0xd2));
        border = QColor(0x4b, 0x58, 0x2a);
        break;
    }
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    p.drawRoundedRect(frame, 4, 4);
    if (state != kPressed) {
        p.setPen(QPen(QColor(255, 255, 255, 150), 1));
        p.drawLine(QPointF(frame.left() + 4, frame.top() + 1), QPointF(frame.right() - 4, frame.top() + 1));
    }
    p.setPen(Qt::NoPen);

    const qreal shift = state == kPressed ? 1 : 0;
    const QRectF glyph(cell.left() + 6 + shift, cell.top() + 5 + shift, 13, 13);
    QString label;
    switch (which) {
    case ButtonPicture::ChooseFiles:
        drawFolderPlus(p, glyph, QColor(0xc8, 0x8a, 0x1e));
        label = QCoreApplication::translate("velumo::Pictures", "选择文件");
        break;
    case ButtonPicture::Send:
        drawPaperPlane(p, glyph, QColor(0x4d, 0x8c, 0x2a), QColor(0x2f, 0x5e, 0x16));
        label = QCoreApplication::translate("velumo::Pictures", "发送");
        break;
    default:
        drawGear(p, glyph, QColor(0x6a, 0x74, 0x4c), state == kPressed ? QColor(0xd8, 0xd5, 0xbe) : QColor(0xf2, 0xf0, 0xe2));
        label = QCoreApplication::translate("velumo::Pictures", "设置");
        break;
    }
    QFont font = yaheiFont(8.5);
    font.setWeight(QFont::DemiBold);
    p.setFont(font);
    p.setPen(ink);
    const QRectF textBox(glyph.right() + 3, cell.top() + shift, cell.right() - glyph.right() - 6, cell.height());
    p.drawText(textBox, Qt::AlignCenter, label);
    p.setPen(Qt::NoPen);
}

void drawCloseButton(QPainter& p, const QRectF& cell, State state) {
    // At rest only the cross is painted and the cell stays transparent, so the window's band shows
    // through.
    if (state != kNormal) {
        QLinearGradient fill(cell.topLeft(), cell.bottomLeft());
        fill.setColorAt(0, state == kHover ? QColor(0xe8, 0x5b, 0x4b) : QColor(0xa9, 0x32, 0x27));
        fill.setColorAt(1, state == kHover ? QColor(0xc4, 0x36, 0x2a) : QColor(0x8e, 0x27, 0x1e));
        p.setPen(QPen(QColor(0x7a, 0x22, 0x1a), 1));
        p.setBrush(fill);
        p.drawRoundedRect(cell.adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
        p.setPen(Qt::NoPen);
    }
    const qreal s = 4.5;
    // In the 31 x 17 cell the centre is (15.5, 8.5), so the cross spans 11 to 20 across and 4 to
    // 13 down.
    const QPointF c = cell.center() + (state == kPressed ? QPointF(0.5, 0.5) : QPointF());
    drawCross(p, QRectF(c.x() - s, c.y() - s, 2 * s, 2 * s), QColor(255, 255, 255, state == kNormal ? 225 : 255));
}

void drawSmallButton(QPainter& p, const QRectF& cell, State state, ButtonPicture which) {
    if (state != kNormal) {
        p.setPen(QPen(QColor(0xb2, 0xac, 0x8a), 1));
        p.setBrush(state == kHover ? QColor(0xfb, 0xfa, 0xf0) : QColor(0xd6, 0xd1, 0xb6));
        p.drawRoundedRect(cell.adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
        p.setPen(Qt::NoPen);
    }
    const qreal shift = state == kPressed ? 0.5 : 0;
    // Centres a 13-unit glyph: in the 22 x 18 cell it starts at (4.5, 2.5), and half a unit
    // further each way when pressed.
    const QRectF glyph(cell.center().x() - 6.5 + shift, cell.center().y() - 6.5 + shift, 13, 13);
    const QColor ink = state == kNormal ? kOlive : kDarkOlive;
    if (which == ButtonPicture::HomePage)
        drawHouse(p, glyph, ink, state == kHover ? QColor(0xfb, 0xfa, 0xf0) : QColor(0xe0, 0xdc, 0xc4));
    else
        drawCompass(p, glyph, ink, QColor(0xc9, 0x3b, 0x2b));
}

}  // namespace

QImage backgroundPicture(qreal dpr) {
    QImage image = blankImage(kBackgroundSize, dpr, QImage::Format_RGB32, Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);

    // The shape keeps a width that is a multiple of four: 720 of the 722.
    const QRectF body(0, 0, kBackgroundSize.width() / 4 * 4, kBackgroundSize.height());
    const QPainterPath outline = roundedPath(body.adjusted(0.5, 0.5, -0.5, -0.5), 10);
    const qreal bandHeight = 44;
    const qreal footTop = 414;

    QLinearGradient bodyFill(0, bandHeight, 0, footTop);
    bodyFill.setColorAt(0, kBodyTop);
    bodyFill.setColorAt(1, kBodyBottom);
    p.fillPath(outline, bodyFill);

    p.save();
    p.setClipPath(outline);
    QLinearGradient band(0, 0, 0, bandHeight);
    band.setColorAt(0, kBandTop);
    band.setColorAt(1, kBandBottom);
    p.fillRect(QRectF(0, 0, body.width(), bandHeight), band);
    QLinearGradient gloss(0, 0, 0, bandHeight / 2);
    gloss.setColorAt(0, QColor(255, 255, 255, 70));
    gloss.setColorAt(1, QColor(255, 255, 255, 10));
    p.fillRect(QRectF(0, 0, body.width(), bandHeight / 2), gloss);
    p.fillRect(QRectF(0, bandHeight, body.width(), 1), QColor(0x4f, 0x5b, 0x30));
    p.fillRect(QRectF(0, bandHeight + 1, body.width(), 1), QColor(0xfb, 0xfa, 0xf0));

    // A plane flying off to the right along a dotted trail.
    p.setBrush(QColor(255, 255, 255, 95));
    for (int i = 0; i < 11; ++i) {
        const qreal t = i / 10.0;
        const QPointF dot(505 + t * 128, 36 - 14 * qSin(t * M_PI * 0.75));
        p.drawEllipse(dot, 1.3, 1.3);
    }
    p.setBrush(Qt::NoBrush);
    drawPaperPlane(p, QRectF(640, 6, 30, 30), QColor(255, 255, 255, 190), QColor(255, 255, 255, 120));

    QLinearGradient foot(0, footTop, 0, body.height());
    foot.setColorAt(0, QColor(0xe4, 0xe0, 0xc9));
    foot.setColorAt(1, QColor(0xd3, 0xce, 0xb1));
    p.fillRect(QRectF(0, footTop, body.width(), body.height() - footTop), foot);
    p.fillRect(QRectF(0, footTop, body.width(), 1), QColor(0xc6, 0xc1, 0xa2));
    p.restore();

    // Program icon and name in the band.
    p.drawPixmap(QPointF(11, 9), programIconPixmap(26, dpr));
    QFont title = yaheiFont(10.5);
    title.setWeight(QFont::Bold);
    p.setFont(title);
    const QRectF titleBox(43, 0, 124, bandHeight);
    p.setPen(QColor(0x3a, 0x44, 0x1f, 150));
    p.drawText(titleBox.translated(0, 1), Qt::AlignVCenter | Qt::AlignLeft, QCoreApplication::translate("velumo::Pictures", "Velumo一键传输"));
    p.setPen(Qt::white);
    p.drawText(titleBox, Qt::AlignVCenter | Qt::AlignLeft, QCoreApplication::translate("velumo::Pictures", "Velumo一键传输"));
    p.setPen(Qt::NoPen);

    drawPanel(p, dialogRect(3, 28, 110, 227));
    drawPanel(p, dialogRect(116, 28, 362, 227));

    finishWindowPicture(p, image, outline);
    return image;
}

QImage popupPicture(qreal dpr) {
    QImage image = blankImage(kPopupSize, dpr, QImage::Format_RGB32, Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF body(0, 0, kPopupSize.width() / 4 * 4, kPopupSize.height());
    const QPainterPath outline = roundedPath(body.adjusted(0.5, 0.5, -0.5, -0.5), 8);
    QLinearGradient fill(0, 0, 0, body.height());
    fill.setColorAt(0, kBodyTop);
    fill.setColorAt(1, kBodyBottom);
    p.fillPath(outline, fill);
    p.save();
    p.setClipPath(outline);
    QLinearGradient band(0, 0, 0, 20);
    band.setColorAt(0, kBandTop);
    band.setColorAt(1, kBandBottom);
    p.fillRect(QRectF(0, 0, body.width(), 20), band);
    p.restore();
    p.drawPixmap(QPointF(6, 3), programIconPixmap(14, dpr));
    QFont font = yaheiFont(8);
    font.setWeight(QFont::Bold);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(24, 0, body.width() - 28, 20), Qt::AlignVCenter | Qt::AlignLeft, QCoreApplication::translate("velumo::Pictures", "Velumo一键传输"));
    finishWindowPicture(p, image, outline);
    return image;
}

QImage pictureOrBuiltIn(const QString& file, QImage (*builtIn)(qreal), bool& usedBuiltIn) {
    QImage picture;
    if (!file.isEmpty())
        picture.load(file);
    usedBuiltIn = picture.isNull();
    if (usedBuiltIn)
        picture = builtIn(1.0);
    return picture.convertToFormat(QImage::Format_RGB32);
}

QRegion windowShape(const QImage& picture) {
    if (picture.isNull())
        return {};
    // Counted in device pixels, so the result depends on the ratio: 722 gives 720, while 1444 is
    // already a multiple of 4 and stays, its unpainted right columns dropping out as white.
    const int width = picture.width() / 4 * 4;
    const QImage pixels = picture.copy(0, 0, width, picture.height()).convertToFormat(QImage::Format_RGB32);
    // The bitmap's set pixels are those that are not pure white, and a
    // region built from a bitmap holds its set pixels.
    const QImage opaque = pixels.createMaskFromColor(qRgb(255, 255, 255), Qt::MaskInColor);
    return QRegion(QBitmap::fromImage(opaque));
}

QSize buttonPictureSize(ButtonPicture which) {
    switch (which) {
    case ButtonPicture::ChooseFiles:
    case ButtonPicture::Send:
    case ButtonPicture::Settings:
        return {68, 23};
    case ButtonPicture::Close:
        return {31, 17};
    case ButtonPicture::HomePage:
    case ButtonPicture::Navigation:
        return {22, 18};
    }
    // Reached only by a value outside the enumeration; a default QSize is invalid, not zero-sized.
    return {};
}

QPixmap buttonStrip(ButtonPicture which, qreal dpr) {
    const QSize cell = buttonPictureSize(which);
    QImage image = blankImage(QSize(cell.width() * 3, cell.height()), dpr, QImage::Format_ARGB32_Premultiplied,
                              Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    for (State state : {kNormal, kPressed, kHover}) {
        // For a 68-wide button the cells start at 0 (normal), 68 (pressed) and 136 (hover).
        const QRectF box(state * cell.width(), 0, cell.width(), cell.height());
        p.save();
        // Keeps text and soft edges from spilling into the neighbouring state's cell; the save and
        // restore around it also drop the pen, brush and font each state leaves behind.
        p.setClipRect(box);
        switch (which) {
        case ButtonPicture::Close:
            drawCloseButton(p, box, state);
            break;
        case ButtonPicture::HomePage:
        case ButtonPicture::Navigation:
            drawSmallButton(p, box, state, which);
            break;
        default:
            drawTextButton(p, box, state, which);
            break;
        }
        p.restore();
    }
    p.end();
    return QPixmap::fromImage(image);
}

QPixmap userListImage(int index, qreal dpr) {
    QImage image = blankImage(QSize(kUserImageSize, kUserImageSize), dpr, QImage::Format_ARGB32_Premultiplied,
                              Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Any index other than 1 gets the person.
    if (index == 1) {
        // The own machine: a screen.
        QLinearGradient screen(0, 2, 0, 12);
        screen.setColorAt(0, QColor(0xb8, 0xdb, 0x72));
        screen.setColorAt(1, QColor(0x6f, 0xa0, 0x34));
        p.setBrush(QColor(0x46, 0x50, 0x2c));
        p.drawRoundedRect(QRectF(1, 2, 15, 11), 1.8, 1.8);
        p.setBrush(screen);
        p.drawRect(QRectF(2.5, 3.5, 12, 8));
        p.setBrush(QColor(255, 255, 255, 110));
        p.drawRect(QRectF(2.5, 3.5, 12, 3));
        p.setBrush(QColor(0x46, 0x50, 0x2c));
        p.drawRect(QRectF(7, 13, 3, 2));
        // Starts at 14.6, above the stand's lower end at 15, so the two parts join.
        p.drawRoundedRect(QRectF(4, 14.6, 9, 1.8), 0.8, 0.8);
    } else {
        // Another person.
        QRadialGradient head(QPointF(7.6, 4.4), 4.5);
        head.setColorAt(0, QColor(0x8c, 0xc6, 0xe0));
        head.setColorAt(1, QColor(0x2e, 0x7a, 0xa3));
        p.setBrush(head);
        p.drawEllipse(QPointF(8.5, 5.2), 3.6, 3.6);
        QPainterPath shoulders;
        shoulders.moveTo(1.5, 16.5);
        // With both control points at y = 10.5 the curve peaks only at y = 12, which leaves a gap
        // below the head, whose lowest point is 8.8.
        shoulders.cubicTo(1.5, 10.5, 15.5, 10.5, 15.5, 16.5);
        shoulders.closeSubpath();
        QLinearGradient body(0, 10, 0, 17);
        body.setColorAt(0, QColor(0x4f, 0x9b, 0xc2));
        body.setColorAt(1, QColor(0x25, 0x66, 0x8c));
        p.fillPath(shoulders, body);
    }
    p.end();
    return QPixmap::fromImage(image);
}

// Holds 17 and 34 pixel versions, so displays at ratio 2 get a drawn image instead of an enlarged
// one.
QIcon userListIcon(int index) {
    QIcon icon;
    icon.addPixmap(userListImage(index, 1.0));
    icon.addPixmap(userListImage(index, 2.0));
    return icon;
}

QPixmap programIconPixmap(int size, qreal dpr) {
    QImage image = blankImage(QSize(size, size), dpr, QImage::Format_ARGB32_Premultiplied, Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // All measures are fractions of `size`; the 4% margin leaves room for the half of the border
    // that falls outside the box.
    const QRectF box(size * 0.04, size * 0.04, size * 0.92, size * 0.92);
    QLinearGradient fill(box.topLeft(), box.bottomLeft());
    fill.setColorAt(0, QColor(0xa6, 0xc8, 0x58));
    fill.setColorAt(1, QColor(0x4e, 0x72, 0x24));
    const qreal radius = size * 0.22;
    p.setBrush(fill);
    p.drawRoundedRect(box, radius, radius);
    QPainterPath gloss;
    // Ends at half the box's height, so the light sheen covers only the upper part.
    gloss.addRoundedRect(box.adjusted(size * 0.03, size * 0.03, -size * 0.03, -box.height() * 0.5), radius * 0.8,
                         radius * 0.8);
    p.fillPath(gloss, QColor(255, 255, 255, 55));
    drawPaperPlane(p, box.adjusted(size * 0.14, size * 0.16, -size * 0.12, -size * 0.1), Qt::white,
                   QColor(0xd3, 0xe0, 0xbd));
    // Icons below 24 units, such as 16 or the popup's 14, get no border. From there it is size /
    // 48 wide but at least 1: 1 at 24 and 48, about 5.3 at 256.
    if (size >= 24) {
        p.setPen(QPen(QColor(0x3b, 0x57, 0x19), qMax(1.0, size / 48.0)));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box, radius, radius);
    }
    p.end();
    return QPixmap::fromImage(image);
}

QIcon programIcon() {
    QIcon icon;
    // Each size is painted afresh rather than scaled, so the border rule applies to each one
    // separately.
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(programIconPixmap(size, 1.0));
    return icon;
}

bool platformShapesWindows() {
    // Only X11 applies a mask; the others (Wayland, offscreen) warn and ignore it.
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

QRegion shapeWindow(QWidget& window, const QImage& picture) {
    const QRegion shape = windowShape(picture);
    if (platformShapesWindows()) {
        window.setMask(shape);
        return {};
    }
    window.setAttribute(Qt::WA_TranslucentBackground);
    return shape;
}

}  // namespace velumo
