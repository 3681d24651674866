#include "ui/tray_icon.h"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>

#include "ui/pictures.h"

namespace velumo {
namespace {

// The blink timer's ticks that one picture stays.
constexpr int kTicksPerPicture = 2;

constexpr int kBlinkTable[2] = {TrayIcon::kIconNormal, TrayIcon::kIconBlink};

// The blink picture: the program icon lit up, with a dot that says
// "something arrived".
QPixmap blinkPixmap(int size) {
    QPixmap picture = programIconPixmap(size);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    p.fillRect(QRectF(0, 0, size, size), QColor(255, 255, 255, 110));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    const qreal d = size * 0.42;
    p.setPen(QPen(Qt::white, qMax(1.0, size / 16.0)));
    p.setBrush(QColor(0xf0, 0x7a, 0x1e));
    p.drawEllipse(QRectF(size - d - 0.5, 0.5, d, d));
    return picture;
}

}  // namespace

QIcon TrayIcon::iconPicture(int id) {
    if (id != kIconBlink)
        return programIcon();
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(blinkPixmap(size));
    return icon;
}

TrayIcon::TrayIcon(QObject* parent) : QObject(parent), menu_(std::make_unique<QMenu>()) {
    menu_->setTitle(QStringLiteral("MM"));
    QAction* toggle = menu_->addAction(tr("显示/隐藏 窗口"));
    toggle->setData(int(kShowHideCommand));
    QAction* exit = menu_->addAction(tr("退出velumo"));
    exit->setData(int(kExitCommand));
    // Queued, as a posted message: the menu is closed before the window moves
    // or the program ends.
    connect(toggle, &QAction::triggered, this,
            [this] { QMetaObject::invokeMethod(this, &TrayIcon::showHideRequested, Qt::QueuedConnection); });
    connect(exit, &QAction::triggered, this,
            [this] { QMetaObject::invokeMethod(this, &TrayIcon::quitRequested, Qt::QueuedConnection); });
    connect(&blink_, &QTimer::timeout, this, &TrayIcon::blinkTick);
    connect(&trayWatch_, &QTimer::timeout, this, &TrayIcon::watchTray);
}

TrayIcon::~TrayIcon() {
    blink_.stop();
    trayWatch_.stop();
    destroy();
}

void TrayIcon::create() {
    if (icon_)
        return;
    icon_ = std::make_unique<QSystemTrayIcon>(iconPicture(iconId_));
    icon_->setToolTip(toolTip_);
    icon_->setContextMenu(menu_.get());
    connect(icon_.get(), &QSystemTrayIcon::activated, this, &TrayIcon::activated);
    // Outside X11 only a tray that is there takes the icon: showing it
    // without one waits for an X11 tray, and says so with a warning. The
    // watch makes it anew once a tray comes.
    if (QGuiApplication::platformName() == QLatin1String("xcb") || QSystemTrayIcon::isSystemTrayAvailable())
        icon_->show();
}

void TrayIcon::destroy() {
    if (!icon_)
        return;
    icon_->hide();
    icon_.reset();
}

void TrayIcon::setToolTip(const QString& text) {
    toolTip_ = text.left(kToolTipChars);
    if (icon_)
        icon_->setToolTip(toolTip_);
}

void TrayIcon::setIcon(int id) {
    const bool changed = id != iconId_;
    iconId_ = id;
    if (icon_ && changed)
        icon_->setIcon(iconPicture(id));
    if (changed)
        emit iconChanged(id);
}

void TrayIcon::startBlink(int periodMs) {
    period_ = periodMs;
    blinking_ = true;
    blink_.start(periodMs);
}

void TrayIcon::setShown(bool on) {
    if (on) {
        create();
        if (blinking_)
            startBlink(period_);
        trayAvailable_ = QSystemTrayIcon::isSystemTrayAvailable();
        trayWatch_.start(kTrayWatchMs);
    } else if (shown_ || icon_) {
        blink_.stop();
        trayWatch_.stop();
        destroy();
    }
    shown_ = on;
}

bool TrayIcon::present() const { return icon_ && QSystemTrayIcon::isSystemTrayAvailable(); }

// Desktops without a tray host may get one later (a panel started after
// us, an extension switched on): the icon is made anew for it, as an icon
// made while there was none may never be embedded.
void TrayIcon::watchTray() {
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    if (available == trayAvailable_)
        return;
    trayAvailable_ = available;
    if (available) {
        destroy();
        create();
    }
    emit presenceChanged(available);
}

void TrayIcon::stopBlink() {
    blink_.stop();
    period_ = kBlinkPeriodMs;
    blinking_ = false;
    setIcon(kIconNormal);
}

void TrayIcon::blinkTick() {
    // Every second tick: with the 250 ms period the picture changes every
    // 500 ms.
    if (++ticks_ % kTicksPerPicture == 1) {
        setIcon(kBlinkTable[blinkIndex_]);
        blinkIndex_ ^= 1;
    }
}

void TrayIcon::activated(QSystemTrayIcon::ActivationReason reason) {
    // The right button opens the context menu by itself.
    if (reason == QSystemTrayIcon::Trigger)
        emit showHideRequested();
}

}  // namespace velumo
