#pragma once
// A main window with the desktop pieces installed, on a home folder of its
// own: settings, file-manager entries and autostart go below it, and the
// system tools (pkexec, ufw) are looked for in an empty folder.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app/settings_store.h"
#include "app/system_integration.h"
#include "ui/main_window.h"
#include "ui/received_popup.h"
#include "ui/desktop_extras.h"
#include "ui/ui_fixture.h"

namespace velumo::test {

class ScopedHome {
public:
    explicit ScopedHome(const QTemporaryDir& dir) {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"})
            saved_.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        qputenv("HOME", dir.filePath("home").toUtf8());
        qputenv("XDG_CONFIG_HOME", dir.filePath("home/.config").toUtf8());
        qputenv("XDG_DATA_HOME", dir.filePath("home/.local/share").toUtf8());
        qputenv("XDG_DATA_DIRS", dir.filePath("root/usr/share").toUtf8());
        qputenv("XDG_CONFIG_DIRS", dir.filePath("root/etc/xdg").toUtf8());
    }
    // Runs after the window and options are gone, since members declared later are destroyed
    // first.
    ~ScopedHome() {
        for (const auto& s : saved_) {
            if (s.set)
                qputenv(s.name, s.value);
            else
                qunsetenv(s.name);
        }
    }

private:
    // `set` tells an unset variable from an empty one, as qgetenv gives an empty array for both:
    // an unset XDG_DATA_HOME is saved as {"", false} and removed again, not left as "".
    struct Saved {
        const char* name;
        QByteArray value;
        bool set;
    };
    std::vector<Saved> saved_;
};

struct DesktopFixture {
    QTemporaryDir dir;
    ScopedHome scopedHome{dir};
    std::unique_ptr<SettingsStore> options;
    IntegrationContext integration;
    std::shared_ptr<FakeSession> session;
    std::unique_ptr<MainWindow> window;
    DesktopExtras extras;
    int quits = 0;
    std::vector<std::string> opened;  // by a notice's action

    // `desktopNotices`: finished receives go to the session bus's
    // notification service first (a private bus of the test's own).
    // `minimiseHonoured`: whether the desktop minimises (none: as the
    // platform has it).
    explicit DesktopFixture(int noTray = 0, bool registerHotKey = false, bool desktopNotices = false,
                            std::optional<bool> minimiseHonoured = std::nullopt) {
        QDir().mkpath(dir.filePath("bin"));
        QDir().mkpath(dir.filePath("tools"));
        options = std::make_unique<SettingsStore>(dir.filePath("bin/velumo").toStdString());
        options->applyStartupOverrides();
        options->noTray.store(noTray);
        integration = integrationContext(*options, dir.filePath("root").toStdString());
        integration.tools.searchPath = dir.filePath("tools").toStdString();
        integration.tools.privileged = false;
        integration.tools.ufwConfig = dir.filePath("ufw.conf").toStdString();
        integration.subnets = std::vector<std::string>{"192.168.7.0/24"};

        session = std::make_shared<FakeSession>(options.get());
        MainWindow::Services services = windowServices(session, dir);
        services.options = options.get();
        services.registerHotKey = registerHotKey;
        services.minimiseHonoured = minimiseHonoured;
        window = std::make_unique<MainWindow>(std::move(services));

        DesktopServices desktop;
        desktop.options = options.get();
        desktop.integration = integration;
        desktop.quit = [this] { ++quits; };
        desktop.popupPicture = dir.filePath("1.bmp");
        desktop.desktopNotices = desktopNotices;
        desktop.openItem = [this](const std::string& path) { opened.push_back(path); };
        extras = installDesktopExtras(*window, desktop);
    }
    ~DesktopFixture() { window.reset(); }

    bool show() {
        window->show();
        window->activate();
        return QTest::qWaitForWindowExposed(window.get()) && QTest::qWaitForWindowActive(window.get());
    }
};

// The own popups on the screen now, and taking them all away.
inline std::vector<ReceivedPopup*> popups() {
    std::vector<ReceivedPopup*> found;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* p = qobject_cast<ReceivedPopup*>(w); p && p->isVisible())
            found.push_back(p);
    }
    return found;
}

inline void closePopups() {
    for (ReceivedPopup* p : popups())
        p->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace velumo::test
