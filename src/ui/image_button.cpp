/*
 * A button drawn from a strip of three equal images side by side. The strip comes from a callback
 * that takes the device pixel ratio and is fetched again when that ratio changes; hover and
 * pressed state choose the cell at paint time.
 */
#include "ui/image_button.h"

#include <QEnterEvent>
#include <QPainter>

namespace velumo {

ImageButton::ImageButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void ImageButton::setStrip(StripSource source) {
    source_ = std::move(source);
    // Zero matches no real ratio, so strip() must call the new source.
    stripRatio_ = 0;
    const QPixmap& s = strip();
    // The logical size of one cell: a 120x40 strip at ratio 2 gives 20x20.
    imageSize_ = QSize(qRound(s.width() / s.devicePixelRatio() / 3), qRound(s.height() / s.devicePixelRatio()));
    resize(imageSize_);
    update();
}

QSize ImageButton::sizeHint() const { return imageSize_.isValid() ? imageSize_ : QSize(20, 20); }

const QPixmap& ImageButton::strip() {
    const qreal ratio = devicePixelRatioF();
    if (source_ && ratio != stripRatio_) {
        strip_ = source_(ratio);
        stripRatio_ = ratio;
    }
    return strip_;
}

// Pressed wins over hover, and a disabled button shows the normal image.
ImageButton::Image ImageButton::currentImage() const {
    if (!isEnabled())
        return Image::Normal;
    if (isDown())
        return Image::Pressed;
    if (hovered_)
        return Image::Hover;
    return Image::Normal;
}

void ImageButton::paintEvent(QPaintEvent*) {
    const QPixmap& s = strip();
    if (s.isNull())
        return;
    const qreal ratio = s.devicePixelRatio();
    const int cellWidth = s.width() / 3;
    // The source rectangle is in device pixels, the target below in logical ones.
    const QRect source(static_cast<int>(currentImage()) * cellWidth, 0, cellWidth, s.height());
    QPainter p(this);
    p.drawPixmap(QRectF(QPointF(0, 0), QSizeF(cellWidth / ratio, s.height() / ratio)), s, source);
}

void ImageButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ImageButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

}  // namespace velumo
