/*
 * Shows a picture with one line of text at the bottom right of the primary screen's work area for
 * a number of seconds. showPopup() builds, places and shows it, then sets the seconds that tick()
 * counts down. Running out or a left click closes the popup, and closing deletes it.
 */
#include "ui/CYPopDlg.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "ui/pictures.h"
#include "ui/ui_style.h"

namespace velumo {
namespace {

// The count-down of the seconds the popup stays.
constexpr int kCountdownStepMs = 1000;

}  // namespace

CYPopDlg::CYPopDlg(const QString& text, QColor textColour, const QString& pictureFile)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      text_(text),
      colour_(textColour),
      font_(yaheiFont(10)) {
    // The pointer that showPopup() returns is therefore valid only until the popup closes.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("CYPopDlg"));
    if (!pictureFile.isEmpty())
        picture_.load(pictureFile);
    // No file name, or a picture that fails to load, leads to the built-in one; the flag lets
    // paintEvent() draw that one afresh for each pixel ratio.
    builtIn_ = picture_.isNull();
    if (builtIn_)
        picture_ = popupPicture(1.0);
    picture_ = picture_.convertToFormat(QImage::Format_RGB32);
    resize(picture_.size());
    setMask(windowShape(picture_));
    timer_.setInterval(kCountdownStepMs);
    connect(&timer_, &QTimer::timeout, this, &CYPopDlg::tick);
    timer_.start();
}

CYPopDlg* CYPopDlg::showPopup(const QString& text, QColor textColour, int seconds, const QString& pictureFile) {
    auto* popup = new CYPopDlg(text, textColour, pictureFile);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        popup->move(placeFor(screen->availableGeometry(), popup->picture_.size()));
    popup->show();
    popup->secondsLeft_ = seconds;
    return popup;
}

QPoint CYPopDlg::placeFor(const QRect& workArea, QSize picture) {
    return {workArea.x() + workArea.width() - picture.width() - kRightMargin,
            workArea.y() + workArea.height() - picture.height()};
}

QString CYPopDlg::shownText() const {
    return QFontMetrics(font_).elidedText(text_, Qt::ElideRight, picture_.width());
}

void CYPopDlg::tick() {
    // Zero seconds never count down, so such a popup stays until it is clicked. With 3, the third
    // visible tick closes it.
    if (!isVisible() || secondsLeft_ == 0)
        return;
    if (--secondsLeft_ == 0) {
        timer_.stop();
        close();
    }
}

void CYPopDlg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const qreal ratio = devicePixelRatioF();
    // Rebuilt only when the ratio changes, as on a move to another screen; a loaded picture is
    // merely stretched.
    if (ratio != paintedRatio_) {
        painted_ = QPixmap::fromImage(builtIn_ ? popupPicture(ratio) : picture_);
        paintedRatio_ = ratio;
    }
    const QRectF area(QPointF(0, 0), QSizeF(picture_.size()));
    p.drawPixmap(area, painted_, QRectF(painted_.rect()));
    p.setFont(font_);
    p.setPen(colour_);
    p.drawText(area, Qt::AlignCenter | Qt::TextSingleLine, shownText());
}

void CYPopDlg::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    emit clicked();
    timer_.stop();
    close();
}

}  // namespace velumo
