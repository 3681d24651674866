#pragma once
// The desktop pieces around the main window: the notification-area icon and
// the popups, the options page, the file picker, files dropped on the window
// or on a person, Ctrl+V and Ctrl+C, and log rows dragged out as files. All
// of them plug into the window's seams.
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/system_integration.h"

namespace velumo {

class DragSource;
class SettingsStore;
class OptionsPage;
class MainWindow;
class DesktopNotifier;
class WindowFileDrop;
class TrayIcon;
class DropTarget;

struct DesktopServices {
    SettingsStore* options = nullptr;  // none: settingsStore()
    // Where the system entries go; none: integrationContext(*options).
    std::optional<IntegrationContext> integration;
    // The exit item of the icon's menu; none: the event loop ends with code 1.
    std::function<void()> quit;
    // Tried before the built-in popup picture.
    QString popupPicture = QStringLiteral("1.bmp");
    // Ctrl+V and Ctrl+C on the window.
    bool clipboardKeys = true;
    // Finished receives through the desktop's notification service where
    // one answers; false: always the own popup.
    bool desktopNotices = true;
    // What a notice's action shows; none: the desktop's file manager.
    std::function<void(const std::string& path)> openItem;
};

// What was installed. The pieces belong to the window and go with it.
struct DesktopExtras {
    TrayIcon* tray = nullptr;
    DesktopNotifier* notifier = nullptr;  // none without desktop notices
    OptionsPage* options = nullptr;
    DropTarget* userDrop = nullptr;
    WindowFileDrop* windowDrop = nullptr;
    std::shared_ptr<DragSource> dragSource;
};

DesktopExtras installDesktopExtras(MainWindow& window, DesktopServices services = {});

}  // namespace velumo
