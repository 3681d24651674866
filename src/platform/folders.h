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
// $XDG_RUNTIME_DIR/velumo, else /tmp/velumo-<uid>; created with mode 0700
// when missing. Empty when it cannot be created or is not ours.
std::string runtimeFolder();
// gethostname()
std::string hostName();
// Login name of the user running the process.
std::string userName();

}  // namespace velumo
