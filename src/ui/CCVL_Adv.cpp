/*
 * Shows one HTML page, downloaded or supplied by the caller, in a window of its own and reports
 * the links chosen on it. showNavigation() brings the window up and starts a download as long as
 * none has succeeded. The download runs as a background task, and the continuation it returns
 * fills the browser and stores the address against which linkClicked() resolves relative links.
 * Closing or Escape only hides the window, so the page is still there when it is shown again.
 */
#include "ui/CCVL_Adv.h"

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

CCVL_Adv::CCVL_Adv(DownloadLimits limits)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                           Qt::WindowCloseButtonHint),
      limits_(limits) {
    setObjectName(QStringLiteral("CCVL_Adv"));
    setWindowTitle(tr("Velumo导航"));
    setWindowIcon(programIcon());
    setFont(yaheiFont(8));
    browser_ = new PageBrowser(this);
    browser_->setObjectName(QStringLiteral("navigationPage"));
    // With links off, a click only emits anchorClicked and the browser never leaves the page by
    // itself; linkClicked() decides what happens.
    browser_->setOpenLinks(false);
    browser_->setOpenExternalLinks(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(browser_);
    connect(browser_, &QTextBrowser::anchorClicked, this, &CCVL_Adv::linkClicked);

    resize(dialogRect(0, 0, 325, 202).size());
    // Both ways of showing the window maximise it, so this size and centre are what the user gets
    // on restoring it.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = rect();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void CCVL_Adv::showNavigation(const std::string& pageAddress) {
    showMaximized();
    raise();
    activateWindow();
    // Only a successful download sets loaded_, so a failed one is tried again at the next call.
    if (!loaded_ && !pageAddress.empty())
        startDownload(pageAddress);
}

void CCVL_Adv::showLocalPage(const QString& html) {
    browser_->setHtml(html);
    showMaximized();
    raise();
    activateWindow();
}

void CCVL_Adv::startDownload(const std::string& address) {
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

void CCVL_Adv::linkClicked(const QUrl& link) {
    if (link.isRelative() && link.path().isEmpty() && link.hasFragment()) {
        browser_->scrollToAnchor(link.fragment());
        return;
    }
    // A page at /nav/index.html with the link b.html gives /nav/b.html on the same host; an
    // absolute link stays as it is.
    const QUrl target = QUrl(QString::fromStdString(pageAddress_)).resolved(link);
    if (isOpenableLink(target.toString(QUrl::FullyEncoded).toStdString()))
        emit linkChosen(target);
}

void CCVL_Adv::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        hide();
        return;
    }
    QWidget::keyPressEvent(event);
}

void CCVL_Adv::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
}

}  // namespace velumo
