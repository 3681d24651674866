#pragma once
// The web side of the main window: the link bar's refresh every 40th tick,
// the links of the bar, the home-page button and the navigation window
// (button 219). Every address comes from the "web" settings, read when it
// is used; while they are empty (the default) nothing is downloaded and
// nothing is opened.
#include <QUrl>
#include <functional>
#include <string>

#include "server/web_content.h"

namespace velumo {

class MainWindow;

struct WebSideServices {
    std::string settingsPath;                   // empty: the process's settings file
    std::function<bool(const QUrl&)> openLink;  // none: the system's browser
    DownloadLimits limits;                      // of every download
};

// Plugs the web side into `window`; it lives as long as the window.
void installWebSide(MainWindow& window, WebSideServices services = {});

}  // namespace velumo
