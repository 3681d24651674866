#include "ui/received_popup.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTextLayout>
#include <QWindow>

#include "ui/pictures.h"
#include "ui/ui_style.h"

namespace velumo {
namespace {

// The count-down of the seconds the popup stays.
constexpr int kCountdownStepMs = 1000;

}  // namespace

ReceivedPopup::ReceivedPopup(const QString& text, QColor textColour, const QString& pictureFile)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      text_(text),
      colour_(textColour),
      font_(yaheiFont(10)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("ReceivedPopup"));
    picture_ = pictureOrBuiltIn(pictureFile, popupPicture, builtIn_);
    // A fixed size and the tool-window kind: compositors that tile
    // windows float such a window instead.
    setFixedSize(picture_.size());
    paintClip_ = shapeWindow(*this, picture_);
    timer_.setInterval(kCountdownStepMs);
    connect(&timer_, &QTimer::timeout, this, &ReceivedPopup::tick);
    timer_.start();
}

ReceivedPopup* ReceivedPopup::showPopup(const QString& text, QColor textColour, int seconds, const QString& pictureFile,
                                        const QString& sender, QWidget* owner) {
    auto* popup = new ReceivedPopup(text, textColour, pictureFile);
    popup->sender_ = sender;
    if (QScreen* screen = QGuiApplication::primaryScreen())
        popup->move(placeFor(screen->availableGeometry(), popup->picture_.size()));
    // Not for a minimised owner: window managers hide the transients of those.
    if (owner && owner->isVisible() && !owner->isMinimized() && owner->windowHandle()) {
        popup->winId();
        popup->windowHandle()->setTransientParent(owner->windowHandle());
    }
    popup->show();
    popup->secondsLeft_ = seconds;
    return popup;
}

QPoint ReceivedPopup::placeFor(const QRect& workArea, QSize picture) {
    return {workArea.x() + workArea.width() - picture.width() - kRightMargin,
            workArea.y() + workArea.height() - picture.height()};
}

QString ReceivedPopup::shownText() const {
    const QFontMetrics metrics(font_);
    const int width = picture_.width();
    if (!sender_.isEmpty() || metrics.horizontalAdvance(text_) <= width)
        return metrics.elidedText(text_, Qt::ElideRight, width);
    // A notice of its own (the way back to the window) is a sentence: cut
    // on one line it would lose its end.
    QTextLayout layout(text_, font_);
    QTextOption wrap;
    wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(wrap);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    first.setLineWidth(width);
    layout.endLayout();
    int split = first.textLength();
    // Between Chinese characters any place would do; a space reads better.
    if (const int space = text_.lastIndexOf(u' ', split - 1); space > split / 2)
        split = space + 1;
    return text_.left(split).trimmed() + u'\n' +
           metrics.elidedText(text_.mid(split).trimmed(), Qt::ElideRight, width);
}

QString ReceivedPopup::senderLine() const {
    if (sender_.isEmpty())
        return {};
    return QFontMetrics(font_).elidedText(tr("来自: %1").arg(sender_), Qt::ElideRight, picture_.width());
}

void ReceivedPopup::tick() {
    if (!isVisible() || secondsLeft_ == 0)
        return;
    if (--secondsLeft_ == 0) {
        timer_.stop();
        close();
    }
}

void ReceivedPopup::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!paintClip_.isEmpty())
        p.setClipRegion(paintClip_);
    const qreal ratio = devicePixelRatioF();
    if (ratio != paintedRatio_) {
        painted_ = QPixmap::fromImage(builtIn_ ? popupPicture(ratio) : picture_);
        paintedRatio_ = ratio;
    }
    const QRectF area(QPointF(0, 0), QSizeF(picture_.size()));
    p.drawPixmap(area, painted_, QRectF(painted_.rect()));
    p.setFont(font_);
    p.setPen(colour_);
    const QString from = senderLine();
    if (from.isEmpty()) {
        p.drawText(area, Qt::AlignCenter, shownText());
        return;
    }
    // The name just above the middle, the sender just below it.
    const QRectF top(area.left(), area.top(), area.width(), area.height() / 2);
    const QRectF bottom(area.left(), area.center().y(), area.width(), area.height() / 2);
    p.drawText(top, Qt::AlignHCenter | Qt::AlignBottom | Qt::TextSingleLine, shownText());
    p.drawText(bottom, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, from);
}

void ReceivedPopup::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    emit clicked();
    timer_.stop();
    close();
}

}  // namespace velumo
