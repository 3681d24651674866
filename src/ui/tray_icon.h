#pragma once
// The notification-area icon: tool tip, the blink that tells of a receive
// while the main window is away, a left click that shows or hides the
// window, and the menu with the only way to end the program.
#include <QIcon>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>

class QMenu;

namespace velumo {

inline constexpr const char* kTrayToolTip = QT_TRANSLATE_NOOP("velumo::TrayIcon", "Velumo一键传输");

class TrayIcon : public QObject {
    Q_OBJECT
public:
    // The two icons of the blink.
    enum IconId {
        kIconNormal = 221,
        kIconBlink = 222
    };
    enum MenuCommand {
        kExitCommand = 225,
        kShowHideCommand = 226
    };
    static constexpr int kBlinkPeriodMs = 250;
    static constexpr int kToolTipChars = 63;

    explicit TrayIcon(QObject* parent = nullptr);
    ~TrayIcon() override;

    void setToolTip(const QString& text);
    void setIcon(int id);
    // Starts the blink, shown or not: a hidden icon blinks once it is shown.
    void startBlink(int periodMs = kBlinkPeriodMs);
    // Adds or removes the icon; a blink goes on where it left off.
    void setShown(bool on);
    // The main window came back: no blink, the normal icon.
    void stopBlink();

    bool shown() const { return shown_; }
    // True while the icon sits in a notification area: shown, and a tray
    // host (XEmbed or StatusNotifierItem) is there to take it.
    bool present() const;
    bool blinking() const { return blinking_; }
    int blinkPeriod() const { return period_; }
    int iconId() const { return iconId_; }
    QString toolTip() const { return toolTip_; }
    QMenu* menu() const { return menu_.get(); }
    // Null while the icon is not shown.
    QSystemTrayIcon* trayIcon() const { return icon_.get(); }

    // The pictures of the two icons.
    static QIcon iconPicture(int id);

    // How often a shown icon looks for a tray host that came or went.
    static constexpr int kTrayWatchMs = 1000;

signals:
    void iconChanged(int id);
    // A tray host appeared or went away while the icon is shown.
    void presenceChanged(bool present);
    // A left click or the menu's show/hide item: the main window's toggle.
    void showHideRequested();
    // The menu's exit item: the program ends.
    void quitRequested();

private:
    void create();
    void destroy();
    void blinkTick();
    void activated(QSystemTrayIcon::ActivationReason reason);
    void watchTray();

    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    QTimer blink_;
    QTimer trayWatch_;
    bool trayAvailable_ = false;
    bool shown_ = false;
    bool blinking_ = false;
    int period_ = kBlinkPeriodMs;
    int iconId_ = kIconNormal;
    QString toolTip_;
    unsigned ticks_ = 0;
    int blinkIndex_ = 0;
};

}  // namespace velumo
