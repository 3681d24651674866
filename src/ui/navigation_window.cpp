#include "ui/navigation_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/pictures.h"
#include "ui/ui_style.h"

namespace velumo {
namespace {

// The page comes from the network: what it refers to (images, style
// sheets, "file:" names) is not fetched or read.
class PageBrowser : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

}  // namespace

NavigationWindow::NavigationWindow(DownloadLimits limits)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                           Qt::WindowCloseButtonHint),
      limits_(limits) {
    setObjectName(QStringLiteral("NavigationWindow"));
    setWindowTitle(tr("Velumo导航"));
    setWindowIcon(programIcon());
    setFont(yaheiFont(8));
    browser_ = new PageBrowser(this);
    browser_->setObjectName(QStringLiteral("navigationPage"));
    browser_->setOpenLinks(false);
    browser_->setOpenExternalLinks(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(browser_);
    connect(browser_, &QTextBrowser::anchorClicked, this, &NavigationWindow::linkClicked);

    resize(dialogRect(0, 0, 325, 202).size());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = rect();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void NavigationWindow::showNavigation(const std::string& pageAddress) {
    showMaximized();
    raise();
    activateWindow();
    if (!loaded_ && !pageAddress.empty())
        startDownload(pageAddress);
}

void NavigationWindow::showLocalPage(const QString& html) {
    browser_->setHtml(html);
    showMaximized();
    raise();
    activateWindow();
}

void NavigationWindow::startDownload(const std::string& address) {
    download_.start([this, address, limits = limits_]() -> BackgroundTask::Continuation {
        std::optional<std::string> page = downloadPageText(address, limits);
        const bool ok = page.has_value();
        return [this, address, ok, text = page.value_or(std::string())] {
            if (ok) {
                pageAddress_ = address;
                loaded_ = true;
                browser_->setHtml(QString::fromStdString(text));
            }
            emit pageDownloaded(ok);
        };
    });
}

void NavigationWindow::linkClicked(const QUrl& link) {
    if (link.isRelative() && link.path().isEmpty() && link.hasFragment()) {
        browser_->scrollToAnchor(link.fragment());
        return;
    }
    const QUrl target = QUrl(QString::fromStdString(pageAddress_)).resolved(link);
    if (isOpenableLink(target.toString(QUrl::FullyEncoded).toStdString()))
        emit linkChosen(target);
}

void NavigationWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        hide();
        return;
    }
    QWidget::keyPressEvent(event);
}

void NavigationWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
}

}  // namespace velumo
