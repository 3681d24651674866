#pragma once
// The desktop's "send with" entries and the autostart entry: the files that
// file managers and sessions read, in the user's folders or in the folders
// for all users.
#include "app/external_tools.h"

#include <string>
#include <vector>

namespace velumo {

// The folders of one scope.
struct EntryPlaces {
    std::string dataHome;    // applications and the file managers' folders
    std::string configHome;  // autostart, Caja's scripts
    bool systemWide = false;
    // Folders for all users whose entries count while the user has none of
    // the same name; empty in the system-wide scope.
    std::string sharedDataHome;
    std::string sharedConfigHome;
};

// $XDG_DATA_HOME (else ~/.local/share) and $XDG_CONFIG_HOME (else
// ~/.config), with the all-users folders below `systemRoot` behind them.
EntryPlaces userEntryPlaces(const std::string& systemRoot = "");
// `systemRoot`/usr/share and `systemRoot`/etc/xdg.
EntryPlaces systemEntryPlaces(const std::string& systemRoot = "");

// One file of the "send with" entry.
struct MenuEntryFile {
    std::string path;
    bool executable = false;  // the file manager ignores it without the bit
};

class DesktopEntries {
public:
    explicit DesktopEntries(EntryPlaces places, ExternalTools tools = {});
    virtual ~DesktopEntries();

    // Installs the "send with" entry of every file manager plus the
    // application entry, each starting `command` (the module path) with the
    // chosen paths; with `remove` deletes them. Installing what tests as
    // installed writes nothing. Removing reports failure when any file was
    // missing or could not be deleted, and still deletes the others.
    bool installMenu(const std::string& command, bool remove, const std::string& caption,
                     const std::string& keyName);
    // Installed only when every file is in place (executable where that is
    // needed), carries `caption` and starts exactly `command`. A user's file
    // hides the all-users file of the same name.
    bool testMenu(const std::string& command, const std::string& caption,
                  const std::string& keyName) const;
    // The files of this scope, in the order they are written.
    std::vector<MenuEntryFile> menuFiles(const std::string& caption, const std::string& keyName) const;

    // Enables: writes the autostart entry `valueName`.desktop starting
    // `command` (argument vector) unless an enabled entry with exactly that
    // command is in place. Disables: deletes it; when an all-users entry of
    // that name exists, writes a hiding copy instead.
    bool setAutostart(const std::vector<std::string>& command, bool enable, const std::string& valueName);
    // Set when the entry that counts is enabled and starts `modulePath`,
    // whatever its arguments.
    bool testAutostart(const std::string& modulePath, const std::string& valueName) const;
    std::string autostartPath(const std::string& valueName) const;

private:
    bool writeMenu(const std::string& command, const std::string& caption, const std::string& keyName);
    bool removeMenu(const std::string& caption, const std::string& keyName);
    void refreshApplications() const;

    EntryPlaces places_;
    ExternalTools tools_;
};

}  // namespace velumo
