#pragma once
// The popup that reports a finished receive: a borderless picture in the
// bottom-right corner of the screen's work area with a line or two of text, gone
// after a few seconds or at a click (which asks for the main window).
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QRegion>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace velumo {

// The popups of the UI tick.
inline constexpr QRgb kPopupTextRgb = qRgb(130, 143, 63);
inline constexpr int kPopupShortSeconds = 2;  // the main window is in front
inline constexpr int kPopupLongSeconds = 7;   // it is not

class ReceivedPopup : public QWidget {
    Q_OBJECT
public:
    // Pixels between the popup and the right edge of the work area.
    static constexpr int kRightMargin = 10;

    // Creates, places and shows a popup that deletes itself when its time
    // is up or it is clicked. `pictureFile` is tried first (relative to the
    // current folder); the built-in picture otherwise.
    // `sender` goes on a line of its own below the text; `owner` (the main
    // window, when it is shown) becomes the popup's transient parent.
    static ReceivedPopup* showPopup(const QString& text, QColor textColour, int seconds,
                                    const QString& pictureFile = QStringLiteral("1.bmp"), const QString& sender = {},
                                    QWidget* owner = nullptr);

    int secondsLeft() const { return secondsLeft_; }
    const QString& text() const { return text_; }
    // The sender's line as drawn; empty without a sender.
    QString senderLine() const;
    // The text as drawn: one line beside a sender's line, else up to two
    // (a line break between them); what does not fit ends in an ellipsis.
    QString shownText() const;
    const QFont& textFont() const { return font_; }
    // The shape painting keeps to where the platform has no window mask.
    const QRegion& paintClip() const { return paintClip_; }
    // Where the popup goes on a screen with this work area.
    static QPoint placeFor(const QRect& workArea, QSize picture);

public slots:
    // The one-second count.
    void tick();

signals:
    // A left click, just before the popup goes: bring the main window up.
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    ReceivedPopup(const QString& text, QColor textColour, const QString& pictureFile);

    QImage picture_;
    bool builtIn_ = false;
    QPixmap painted_;
    qreal paintedRatio_ = 0;
    QString text_;
    QString sender_;
    QRegion paintClip_;
    QColor colour_;
    QFont font_;
    int secondsLeft_ = 0;
    QTimer timer_;
};

}  // namespace velumo
