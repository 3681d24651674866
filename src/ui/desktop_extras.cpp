#include "ui/desktop_extras.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QKeyEvent>
#include <QPointer>
#include <QWindow>

#include "app/settings_store.h"
#include "server/front_end_session.h"
#include "ui/drag_source.h"
#include "ui/options_page.h"
#include "ui/main_window.h"
#include "ui/received_popup.h"
#include "ui/tray_icon.h"
#include "ui/drop_target.h"
#include "ui/user_list.h"
#include "ui/clipboard_files.h"
#include "ui/desktop_notice.h"
#include "ui/file_manager.h"
#include "ui/file_picking.h"

namespace velumo {
namespace {

// Ctrl+V and Ctrl+C seen before any control of the window handles them; the
// key then goes on as usual, so an edit field still pastes its text.
class ClipboardKeys : public QObject {
public:
    explicit ClipboardKeys(MainWindow& window) : QObject(&window), window_(window) {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The window's own platform window gets each key press once, before
        // the focused control.
        if (event->type() != QEvent::KeyPress || !watched->isWindowType() || watched != window_.windowHandle())
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (!(key->modifiers() & Qt::ControlModifier))
            return false;
        if (key->key() == Qt::Key_V) {
            // After the key has reached the focused control: adding files
            // changes the view, which would move the focus away from it.
            QMetaObject::invokeMethod(
                &window_, [w = QPointer<MainWindow>(&window_)] { if (w) pasteFiles(*w); }, Qt::QueuedConnection);
        } else if (key->key() == Qt::Key_C && !editsText(QApplication::focusWidget())) {
            // Taken here: the list's own Copy would put its cell text over
            // the files.
            copyLogRows(*window_.transferLog());
            return true;
        }
        return false;
    }

private:
    static bool editsText(const QWidget* w) {
        return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
               qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w);
    }

    MainWindow& window_;
};

}  // namespace

DesktopExtras installDesktopExtras(MainWindow& window, DesktopServices services) {
    SettingsStore& options = services.options ? *services.options : settingsStore();
    DesktopExtras extras;
    QPointer<MainWindow> guarded(&window);

    // Leaving through the tray menu or the window's own menu is a normal
    // end of the program.
    auto quit = services.quit ? services.quit : [] { QCoreApplication::exit(0); };
    extras.tray = new TrayIcon(&window);
    TrayIcon* tray = extras.tray;
    QObject::connect(tray, &TrayIcon::showHideRequested, &window, [&window] { window.toggleShown(MainWindow::ToggleSource::kTray); });
    QObject::connect(tray, &TrayIcon::quitRequested, tray, quit);
    QObject::connect(&window, &MainWindow::quitRequested, tray, quit);
    tray->setToolTip(QCoreApplication::translate("velumo::TrayIcon", kTrayToolTip));
    tray->setIcon(TrayIcon::kIconNormal);
    tray->setShown(options.noTray.load() == 0);
    window.setTray(tray);

    const QString popupPicture = services.popupPicture;
    // The own popup, where the desktop has no notification service.
    auto showOwnPopup = [guarded, popupPicture](const Notice& notice) {
        if (!guarded)
            return;
        ReceivedPopup* popup = ReceivedPopup::showPopup(notice.text, QColor(kPopupTextRgb), notice.seconds, popupPicture,
                                                        notice.sender, guarded.data());
        QObject::connect(popup, &ReceivedPopup::clicked, guarded.data(), &MainWindow::activate);
    };
    if (services.desktopNotices)
        extras.notifier = new DesktopNotifier(QDBusConnection::sessionBus(), showOwnPopup,
                                              services.openItem ? services.openItem : showItemInFileManager, tray);
    DesktopNotifier* notifier = extras.notifier;
    QObject::connect(&window, &MainWindow::receiveFinished, tray,
                     [&window, tray, notifier, showOwnPopup](const QString& text, bool shownAndActive) {
                         if (!shownAndActive)
                             tray->startBlink();
                         const TransferLog::FinishedReceive& ended = window.lastFinished();
                         const Notice notice =
                             Notice::received(text, ended.sender, ended.path, ended.folder, ended.failed,
                                              shownAndActive ? kPopupShortSeconds : kPopupLongSeconds);
                         if (notifier)
                             notifier->notify(notice);
                         else
                             showOwnPopup(notice);
                     });
    // Hidden with no icon to bring it back: the way back is said once.
    QObject::connect(&window, &MainWindow::hiddenWithoutTray, tray, [notifier, showOwnPopup] {
        const Notice notice{.title = QCoreApplication::translate("velumo::DesktopExtras", "Velumo 仍在运行"),
                            .text = QCoreApplication::translate("velumo::DesktopExtras", "再次启动 Velumo 即可打开窗口"),
                            .seconds = kPopupLongSeconds};
        if (notifier)
            notifier->notify(notice);
        else
            showOwnPopup(notice);
    });
    QObject::connect(&window, &MainWindow::becameActive, tray, &TrayIcon::stopBlink);

    QObject::connect(&window, &MainWindow::chooseFilesRequested, &window,
                     [&window] { window.addPaths(chooseFiles(QString(), &window)); });
    extras.windowDrop = new WindowFileDrop(window);
    QObject::connect(extras.windowDrop, &WindowFileDrop::pathsDropped, &window, &MainWindow::addPaths);
    extras.userDrop = new DropTarget(*window.userList());
    extras.dragSource = std::make_shared<DragSource>(*window.transferLog());
    QObject::connect(window.transferLog(), &TransferLog::dragOutRequested, window.transferLog(),
                     [source = extras.dragSource](const std::vector<std::pair<std::string, int>>& rows) {
                         source->run(rows);
                     });
    if (services.clipboardKeys)
        new ClipboardKeys(window);

    OptionsPage::Services page;
    page.options = &options;
    page.integration = services.integration ? *services.integration : integrationContext(options);
    // The page's name goes to the peers through the session's discovery.
    page.session = &window.session();
    page.hotKeyAvailable = [guarded] { return !guarded || guarded->hotKeyAvailable(); };
    page.tray = tray;
    extras.options = new OptionsPage(std::move(page));
    OptionsPage* dialog = extras.options;
    window.setOptionsDialog(dialog);
    QObject::connect(dialog, &OptionsPage::hotKeyChosen, &window, &MainWindow::registerHotKey);
    QObject::connect(&window, &MainWindow::optionsOpening, dialog, &OptionsPage::loadFields);
    // Parentless until the first "设置"; it goes with the window either way.
    QObject::connect(&window, &QObject::destroyed, dialog, [dialog] { delete dialog; });
    return extras;
}

}  // namespace velumo
