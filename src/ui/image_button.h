#pragma once
// A button drawn entirely from a picture strip of three equal images side by
// side: normal, pressed and hover. A disabled button shows the normal image.
// The strip is drawn again whenever the device pixel ratio changes, so the
// button stays sharp on every screen.
#include <QAbstractButton>
#include <functional>

namespace velumo {

class ImageButton : public QAbstractButton {
    Q_OBJECT
public:
    using StripSource = std::function<QPixmap(qreal devicePixelRatio)>;

    explicit ImageButton(QWidget* parent = nullptr);

    // The button takes the size of one image of the strip.
    void setStrip(StripSource source);
    QSize sizeHint() const override;

    enum class Image {
        Normal = 0,
        Pressed = 1,
        Hover = 2
    };
    // The image the button shows in its current state.
    Image currentImage() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    const QPixmap& strip();

    StripSource source_;
    QPixmap strip_;
    qreal stripRatio_ = 0;
    QSize imageSize_;
    bool hovered_ = false;
};

}  // namespace velumo
