#pragma once
// The navigation window: a plain resizable window that shows the maker's
// navigation page. It lives on the window thread like every widget; only the
// page's download runs on a thread of its own. The page is shown in a
// QTextBrowser that loads nothing by itself (no images, no local files), and
// its http and https links are handed on, to open outside the program.
#include <QTextBrowser>
#include <QUrl>
#include <QWidget>
#include <string>

#include "ui/background_task.h"
#include "server/web_content.h"

namespace velumo {

class NavigationWindow : public QWidget {
    Q_OBJECT
public:
    explicit NavigationWindow(DownloadLimits limits = {});

    // Shows the window maximised and brings it to the front. The page at
    // `pageAddress` is downloaded the first time, and again after a failed
    // download; an empty address downloads nothing.
    void showNavigation(const std::string& pageAddress);
    // Shows the window with a page of the program's own (no download); a
    // later showNavigation() with an address still downloads its page.
    void showLocalPage(const QString& html);
    QTextBrowser* browser() const { return browser_; }
    bool pageLoaded() const { return loaded_; }

signals:
    // On the window thread, after each download.
    void pageDownloaded(bool ok);
    // A click on a link that may open (http or https), resolved against the
    // page's address.
    void linkChosen(const QUrl& link);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void startDownload(const std::string& address);
    void linkClicked(const QUrl& link);

    DownloadLimits limits_;
    QTextBrowser* browser_ = nullptr;
    std::string pageAddress_;
    bool loaded_ = false;
    BackgroundTask download_;
};

}  // namespace velumo
