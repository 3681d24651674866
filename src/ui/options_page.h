#pragma once
// The settings page: the name this machine shows to others, the letter of
// the show/hide hot key, the "send with" entry of the file managers, start
// with the session, the save folder and the firewall. "保存" applies and
// saves everything, the check boxes included; "取消" leaves everything as it
// was. Only the firewall button acts at once, and says what it did.
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "app/system_integration.h"
#include "server/settings_change.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace velumo {

class SettingsStore;
class FrontEndSession;
class TrayIcon;

class OptionsPage : public QWidget {
    Q_OBJECT
public:
    enum ControlId {
        kSave = 1,
        kCancel = 2,
        kFirewall = 3,
        kChooseFolder = 206,
        kName = 213,
        kHotKey = 214,
        kTray = 215,
        kSaveFolder = 216,
        kContextMenu = 217,
        kAutostart = 218,
    };
    struct Services {
        SettingsStore* options = nullptr;
        IntegrationContext integration;
        // The own name (none while discovery does not run: it is then
        // neither shown nor changed) and the change of the settings, which
        // renames the own host and keeps the rest.
        FrontEndSession* session = nullptr;
        // False: the session cannot bind a hot key, and the page says so.
        std::function<bool()> hotKeyAvailable;
        std::function<QString()> chooseFolder;
        TrayIcon* tray = nullptr;
        // A save folder the page refused (the home folder or above), with
        // the one used instead; none: a message box.
        std::function<void(const QString& text)> saveFolderRefused;
    };

    explicit OptionsPage(Services services, QWidget* parent = nullptr);

    void loadFields();
    void save();
    void cancel();
    void openFirewall();
    void chooseFolder();

    QLineEdit* nameEdit() const { return name_; }
    QLineEdit* hotKeyEdit() const { return hotKey_; }
    QLabel* hotKeyNote() const { return hotKeyNote_; }
    QLineEdit* saveFolderEdit() const { return saveFolder_; }
    QCheckBox* trayBox() const { return tray_; }
    QCheckBox* contextMenuBox() const { return contextMenu_; }
    QCheckBox* autostartBox() const { return autostart_; }
    QPushButton* button(ControlId id) const;

    // The hot key a field's text gives: its first character in upper case,
    // 0 when empty.
    static int hotKeyOf(const QString& text);
    // What the firewall button tells the user.
    static QString firewallOutcomeText(const FirewallOutcome& outcome);

signals:
    // "保存": the hot key to bind from now on (0: none).
    void hotKeyChosen(int virtualKey);

private:
    void showTray(bool shown);
    void saveFolderRefused(const QString& text);

    Services services_;
    QLineEdit* name_ = nullptr;
    QLineEdit* hotKey_ = nullptr;
    QLabel* hotKeyNote_ = nullptr;
    QLineEdit* saveFolder_ = nullptr;
    QCheckBox* tray_ = nullptr;
    QCheckBox* contextMenu_ = nullptr;
    QCheckBox* autostart_ = nullptr;
    QLabel* trayLabel_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* firewall_ = nullptr;
    QPushButton* choose_ = nullptr;
};

}  // namespace velumo
