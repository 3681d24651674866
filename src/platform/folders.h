#pragma once
// The well-known places of the desktop, in their XDG form. All folder
// results are UTF-8 paths without a trailing '/', unless said otherwise.
#include <string>

namespace velumo {

// Full path of the running executable (/proc/self/exe).
std::string modulePath();
// $HOME, else the password database entry of the user.
std::string homeFolder();
// $XDG_CONFIG_HOME, else ~/.config (the counterpart of roaming app data).
std::string configHome();
// XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop.
std::string desktopFolder();
// XDG_DOWNLOAD_DIR of user-dirs.dirs; empty when it is not set there.
std::string downloadFolder();
// True when `folder` is the home folder or one of its ancestors ("/"
// included), by its path and by where its links lead. A save folder there
// would let received names reach the user's own files.
bool isHomeOrAbove(const std::string& folder);
// The save folder of a first run: the Desktop folder, unless it is the home
// folder or above it (xdg-user-dirs writes "$HOME/" for a desktop that is
// off); then the Downloads folder, else ~/Desktop. Not created here.
std::string defaultSaveFolder();
// The first of $XDG_RUNTIME_DIR/velumo, /tmp/velumo-<uid> and
// ~/.cache/velumo-run that is ours (created with mode 0700 when missing);
// empty when none is.
std::string runtimeFolder();
// gethostname()
std::string hostName();
// Login name of the user running the process.
std::string userName();

}  // namespace velumo
