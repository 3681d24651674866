#pragma once
// The main window: a borderless picture with the people online on the left
// and, on the right, one panel that shows the transfer log, the files
// waiting to be sent, or the options. Every way of choosing files ends in
// addPaths(); the send button turns the chosen files and the ticked people
// into sends the session starts at once; and the 500 ms UI tick, which takes the session's views
// and events, is the only way in which the network side reaches the screen.
#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QRegion>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/transfer_log.h"

class QGroupBox;
class QLabel;
class QTreeWidget;

namespace velumo {

class SettingsStore;
class FrontEndSession;
class GlobalHotKey;
class ImageButton;
class TrayIcon;
class UserList;

class MainWindow : public QWidget {
    Q_OBJECT
public:
    enum Button {
        kChooseFiles,
        kSend,
        kSettings,
        kClose,
        kHomePage,
        kNavigation,
        kButtonCount
    };
    // What the right panel shows: the transfer log, the files waiting to be
    // sent (with the people to tick), or the options page.
    enum class View {
        Transfers,
        Selection,
        Options
    };
    static constexpr int kTickMs = 500;
    static constexpr int kDragBand = 50;

    // Where the window gets its data and what it starts. Tests give a
    // fake session of their own.
    struct Services {
        SettingsStore* options = nullptr;          // port, hot key; none: the defaults
        std::shared_ptr<FrontEndSession> session;  // none: a Session of the window's own
        OpenItemFn openItem;                       // none: the desktop's file manager
        bool startNetwork = false;                 // the session's network side (only inside a network namespace in tests)
        bool registerHotKey = false;
        std::string startupPaths;              // path list from the command line
        std::string backgroundFile = "1.bmp";  // looked for in the current folder first
        // When set, every tick writes a plain-text account of the window
        // here (windowReport()), for tests that drive the program from outside.
        std::string reportFile;
        // Whether the desktop minimises windows when asked; none: all but
        // Wayland compositors (several ignore it there).
        std::optional<bool> minimiseHonoured;
    };

    explicit MainWindow(Services services, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The single entry for files to send: a path list.
    void addPaths(const QString& pathList);
    // The options view needs an options page (setOptionsDialog); without one
    // the view stays as it is.
    void setView(View view);
    View view() const { return view_; }
    // Sends every pending file to every ticked person; names a Windows
    // peer cannot create are listed in a box that does not wait.
    void send();
    void uiTick();
    // The hot key: hides the window when it is shown and active, else
    // brings it to the front.
    // Who asks to show or hide the window.
    enum class ToggleSource {
        kHotKey,
        kTray,  // the notification-area icon, which is there to bring the window back
    };
    void toggleShown(ToggleSource source);
    void activate();
    // Closing: hidden when the notification-area icon can bring the window
    // back, else minimised, so that the task bar still can; where the
    // desktop would ignore that, hidden all the same, and starting the
    // program again brings it back (hiddenWithoutTray says so).
    void hideOrMinimise();

    // Parts of the window, for the pieces that plug into it.
    UserList* userList() const { return userList_; }
    TransferLog* transferLog() const { return log_; }
    QTreeWidget* pendingList() const { return pending_; }
    QLabel* hintText() const { return hint_; }
    QLabel* linkBar() const { return linkBar_; }
    QGroupBox* rightPanel() const { return rightPanel_; }
    ImageButton* button(Button b) const { return buttons_[b]; }
    // The control id a button is known by outside (the window report).
    static int controlId(Button b);
    const QImage& backgroundImage() const { return background_; }
    // The shape painting keeps to where the platform has no window mask.
    const QRegion& paintClip() const { return paintClip_; }
    int tickCount() const { return tickCount_; }
    // The receive that receiveFinished() told of last.
    const TransferLog::FinishedReceive& lastFinished() const { return lastFinished_; }
    bool activeFlag() const { return active_; }
    bool hotKeyRegistered() const;
    // False when this session offers no way to bind the hot key.
    bool hotKeyAvailable() const;
    bool timerRunning() const { return tick_.isActive(); }

    // The options page, shown in the right panel by the options view.
    void setOptionsDialog(QWidget* page) { options_ = page; }
    // The notification-area icon: closing hides the window only while it
    // sits in a tray, and it goes before the rest of the window.
    void setTray(TrayIcon* tray);
    // Whether the notification-area icon is in a tray; no icon: it always is.
    bool trayPresent() const;
    // Where the icon sits on the screen; empty while it sits nowhere.
    QRect trayArea() const;
    bool registerHotKey(int virtualKey);
    // The application core the window draws.
    FrontEndSession& session() const { return *services_.session; }

public slots:
    // The link fetch started by linkFetchDue() is done; from any thread.
    void linkFetchEnded() { linkFetchRunning_ = false; }

signals:
    // A receive ended at this tick: its name, and whether the window was
    // shown and active then; lastFinished() has the rest of it.
    void receiveFinished(const QString& name, bool shownAndActive);
    // The window became active.
    void becameActive();
    // Every 40th tick while no link fetch runs; the fetch ends with
    // linkFetchEnded().
    void linkFetchDue();
    void linkActivated(const QUrl& link);
    void homePageRequested();
    void navigationRequested();
    // The choose-files button: the picker's choice goes to addPaths().
    void chooseFilesRequested();
    // The options page is about to be shown: its fields are to be filled.
    void optionsOpening();
    // The exit item of the window's own menu (a right click on the title
    // area), once the menu has gone.
    void quitRequested();
    // Hidden with no icon in a tray, for the first time in this run.
    void hiddenWithoutTray();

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
    void addReturnRow();
    // The pending list's rows that name files, top to bottom.
    std::vector<std::string> pendingPaths() const;
    void centreOnScreen();
    void startNetwork();
    void writeReport() const;
    void showWindowMenu(const QPoint& globalPosition);
    const QPixmap& backgroundPixmap();

    Services services_;
    QImage background_;  // the picture at its own pixel size
    bool builtInBackground_ = false;
    QPixmap painted_;    // the picture for the current device pixel ratio
    QRegion paintClip_;  // where the platform cannot shape the window
    qreal paintedRatio_ = 0;

    UserList* userList_ = nullptr;
    TransferLog* log_ = nullptr;
    QTreeWidget* pending_ = nullptr;
    QLabel* hint_ = nullptr;
    QLabel* linkBar_ = nullptr;
    QGroupBox* userFrame_ = nullptr;
    QGroupBox* rightPanel_ = nullptr;
    std::array<ImageButton*, kButtonCount> buttons_{};
    std::unique_ptr<GlobalHotKey> hotKey_;

    QTimer tick_;
    int tickCount_ = 0;
    bool toldWayBack_ = false;
    TransferLog::FinishedReceive lastFinished_;
    bool active_ = false;
    View view_ = View::Transfers;
    std::atomic<bool> linkFetchRunning_{false};
    QPoint dragReference_;

    QPointer<QWidget> options_;
    QPointer<TrayIcon> tray_;
};

}  // namespace velumo
