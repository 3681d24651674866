#pragma once
// The main window: a borderless picture with the people online on the left
// and, on the right, one panel that shows the transfer log, the files
// waiting to be sent, or the options. Every way of choosing files ends in
// addPaths(); the send button turns the chosen files and the ticked people
// into queued sends; and the 500 ms UI tick, which takes the session's views
// and events, is the only way in which the network side reaches the screen.
#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ui/YFileLogListView.h"

class QGroupBox;
class QLabel;
class QTreeWidget;

namespace velumo {

class CFtsOption;
class Session;
class YHotKey;
class YImageButton;
class YUserListView;

class CVL_Trans : public QWidget {
    Q_OBJECT
public:
    // Control ids of the window's buttons.
    enum ButtonId { kChooseFiles = 206, kSend = 208, kSettings = 210, kClose = 211, kHomePage = 218, kNavigation = 219 };
    static constexpr int kTickMs = 500;
    static constexpr int kDragBand = 50;

    // Where the window gets its data and what it starts. Tests give a
    // session over records of their own.
    struct Services {
        CFtsOption* options = nullptr;  // port, hot key; none: the defaults
        std::shared_ptr<Session> session;  // none: one of the window's own
        OpenItemFn openItem;   // none: the desktop's file manager
        bool startNetwork = false;   // the session's network side (only inside a network namespace in tests)
        bool registerHotKey = false;
        std::string startupPaths;    // path list from the command line
        std::string backgroundFile = "1.bmp";  // looked for in the current folder first
        // When set, every tick writes a plain-text account of the window
        // here (windowReport()), for tests that drive the program from outside.
        std::string reportFile;
    };

    explicit CVL_Trans(Services services, QWidget* parent = nullptr);
    ~CVL_Trans() override;

    // The single entry for files to send: a path list.
    void addPaths(const QString& pathList);
    void showTransferView();
    void showSelectionView();
    void showOptionsView();
    // Queues a send of every pending file to every ticked person; names a
    // Windows peer cannot create are listed in a box that does not wait.
    void send();
    void uiTick();
    // The hot key: hides the window when it is shown and active, else
    // brings it to the front.
    // `fromTray`: asked by the notification-area icon, which is there to
    // bring the window back.
    void toggleShown(bool fromTray = false);
    void activate();
    // Closing: hidden when the notification-area icon can bring the window
    // back, else minimised, so that the task bar still can.
    void hideOrMinimise();

    // The file service's notification, from any thread: 1110 queues a new
    // incoming transfer for the next tick, 1113 a text message that the
    // tick shows. Always 1.
    int incomingNotification(int code, std::int32_t taskId, const std::string& address, const std::string& text);

    // Parts of the window, for the pieces that plug into it.
    YUserListView* userList() const { return userList_; }
    YFileLogListView* transferLog() const { return log_; }
    QTreeWidget* pendingList() const { return pending_; }
    QLabel* hintText() const { return hint_; }
    QLabel* linkBar() const { return linkBar_; }
    QGroupBox* rightPanel() const { return rightPanel_; }
    YImageButton* button(ButtonId id) const;
    const QImage& backgroundImage() const { return background_; }
    int tickCount() const { return tickCount_; }
    bool activeFlag() const { return active_; }
    bool hotKeyRegistered() const;
    // False when this session offers no way to bind the hot key.
    bool hotKeyAvailable() const;
    bool timerRunning() const { return tick_.isActive(); }

    // Seams for the pieces that come later.
    // The options dialog: shown in the right panel; `loadFields` fills it.
    void setOptionsDialog(QWidget* dialog, std::function<void()> loadFields);
    // A receive finished: the text, and whether the window is shown and active
    // (popup and tray blink).
    void setReceiveNotifier(std::function<void(const QString& text, bool shownAndActive)> notify);
    // The window became active (the tray stops blinking).
    void setActivated(std::function<void()> activated);
    // Every 40th tick, when no fetch runs (the link bar); the fetch calls
    // linkFetchEnded() from its own thread when it is done.
    void setLinkFetch(std::function<void()> fetch);
    void linkFetchEnded() { linkFetchRunning_ = false; }
    void setNavigation(std::function<void()> showNavigation);
    // The file picker; returns a path list, empty when cancelled.
    void setChooseFiles(std::function<QString()> choose);
    bool registerHotKey(int virtualKey);
    // Removes the notification-area icon at tear-down, after the UI tick
    // stopped and before the options dialog goes.
    void setTrayIconRemoval(std::function<void()> remove);
    // Whether the notification-area icon is in a tray; none: it always is.
    void setTrayPresent(std::function<bool()> present) { trayPresent_ = std::move(present); }
    bool trayPresent() const { return !trayPresent_ || trayPresent_(); }
    // Where the icon sits on the screen; empty while it sits nowhere.
    void setTrayArea(std::function<QRect()> area) { trayArea_ = std::move(area); }
    QRect trayArea() const { return trayArea_ ? trayArea_() : QRect(); }
    // The exit item of the window's own menu (a right click on the title
    // area), for desktops without a tray; none: the event loop ends with 0.
    void setQuit(std::function<void()> quit) { quit_ = std::move(quit); }
    // The application core the window draws.
    Session& session() const { return *services_.session; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void warnAboutWindowsNames();
    void loadBackground();
    void buildControls();
    void pendingDoubleClick();
    void centreOnScreen();
    void startNetwork();
    void writeReport() const;
    void openHomePage();
    void showWindowMenu(const QPoint& globalPosition);
    const QPixmap& backgroundPixmap();

    Services services_;
    QImage background_;           // the picture at its own pixel size
    bool builtInBackground_ = false;
    QPixmap painted_;             // the picture for the current device pixel ratio
    qreal paintedRatio_ = 0;

    YUserListView* userList_ = nullptr;
    YFileLogListView* log_ = nullptr;
    QTreeWidget* pending_ = nullptr;
    QLabel* hint_ = nullptr;
    QLabel* linkBar_ = nullptr;
    QGroupBox* userFrame_ = nullptr;
    QGroupBox* rightPanel_ = nullptr;
    YImageButton* buttons_[6] = {};
    std::unique_ptr<YHotKey> hotKey_;

    QTimer tick_;
    int tickCount_ = 0;
    bool active_ = false;
    bool optionsVisible_ = false;
    std::atomic<bool> linkFetchRunning_{false};
    QPoint dragReference_;

    QPointer<QWidget> options_;
    std::function<void()> loadOptionFields_;
    std::function<void(const QString&, bool)> receiveNotifier_;
    std::function<void()> activated_;
    std::function<void()> linkFetch_;
    std::function<void()> navigation_;
    std::function<QString()> chooseFiles_;
    std::function<void()> removeTrayIcon_;
    std::function<bool()> trayPresent_;
    std::function<QRect()> trayArea_;
    std::function<void()> quit_;
};

}  // namespace velumo
