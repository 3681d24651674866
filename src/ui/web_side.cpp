#include "ui/web_side.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QLabel>
#include <ctime>
#include <memory>

#include "app/settings_store.h"
#include "server/front_end_session.h"
#include "ui/navigation_window.h"
#include "ui/main_window.h"
#include "ui/image_button.h"
#include "ui/link_bar_fetcher.h"

namespace velumo {
namespace {

const QString kFirstLinkStyle = QStringLiteral("color:#56642f; text-decoration:none");
const char* const kHomePageTip = QT_TRANSLATE_NOOP("velumo::WebSide", "官方网站,查询最新版本");
const char* const kNoHomePageTip =
    QT_TRANSLATE_NOOP("velumo::WebSide", "没有设置网站地址 (config.ini 的 [web] 一节: site=)");

// The navigation window's page while no navigation page is set.
QString localNavigationPage(const std::string& settingsPath) {
    return QCoreApplication::translate("velumo::WebSide",
                                       "<h2>Velumo 网址导航</h2>"
                                       "<p>这个窗口显示一个网址导航页面, 页面的地址在设置文件里配置。现在还没有设置导航页面。</p>"
                                       "<p>在设置文件 <b>%1</b> 的 <b>[web]</b> 一节里写上:</p>"
                                       "<pre>[web]\nnavpage=https://example.com/nav.html</pre>"
                                       "<p>然后再点击导航按钮。只有 http 和 https 的地址会打开。</p>")
        .arg(QString::fromStdString(settingsPath).toHtmlEscaped());
}

class WebSide : public QObject {
public:
    WebSide(MainWindow& window, WebSideServices services)
        : QObject(&window), window_(window), services_(std::move(services)) {
        if (services_.settingsPath.empty())
            services_.settingsPath = settingsStore().settingsPath();
        if (!services_.openLink)
            services_.openLink = [](const QUrl& url) { return QDesktopServices::openUrl(url); };

        QLabel* bar = window.linkBar();
        showFirstLink(*bar);
        // The bar's links, the home page and the navigation window go
        // through the one opener, which refuses all but http and https.
        connect(&window, &MainWindow::linkActivated, this, &WebSide::open);
        connect(&window, &MainWindow::homePageRequested, this, &WebSide::openHomePage);
        updateHomeButton(readWebSettings(services_.settingsPath).site);

        fetcher_ = new LinkBarFetcher(*bar, services_.limits, this);
        connect(fetcher_, &LinkBarFetcher::fetched, &window, &MainWindow::linkFetchEnded);
        navigation_ = std::make_unique<NavigationWindow>(services_.limits);
        navigation_->hide();
        connect(navigation_.get(), &NavigationWindow::linkChosen, this, &WebSide::open);
        connect(&window, &MainWindow::linkFetchDue, this, &WebSide::startFetch);
        connect(&window, &MainWindow::navigationRequested, this, &WebSide::showNavigation);
    }

private:
    // A button without an address would do nothing: it says so instead.
    void updateHomeButton(const std::string& site) {
        QAbstractButton* home = window_.button(MainWindow::kHomePage);
        const bool usable = !site.empty() && isOpenableLink(site);
        home->setEnabled(usable);
        home->setToolTip(QCoreApplication::translate("velumo::WebSide", usable ? kHomePageTip : kNoHomePageTip));
    }

    bool open(const QUrl& url) {
        if (!isOpenableLink(url.toString(QUrl::FullyEncoded).toStdString()))
            return false;
        return services_.openLink(url);
    }

    // The bar's first text: the product's name, a link to the web site when
    // there is one.
    void showFirstLink(QLabel& bar) {
        const std::string site = readWebSettings(services_.settingsPath).site;
        const QString name = QStringLiteral("Velumo " VELUMO_VERSION);
        bar.setTextFormat(Qt::RichText);
        if (site.empty() || !isOpenableLink(site))
            bar.setText(QStringLiteral("<span style=\"%1\">%2</span>").arg(kFirstLinkStyle, name));
        else
            bar.setText(QStringLiteral("<a href=\"%1\" style=\"%2\">%3</a>")
                            .arg(QString::fromStdString(site).toHtmlEscaped(), kFirstLinkStyle, name));
    }

    // The address carries the time so that no cache answers for the site.
    void openHomePage() {
        const std::string site = readWebSettings(services_.settingsPath).site;
        if (site.empty())
            return;
        open(QUrl(QString::fromStdString(site) + QStringLiteral("?") + QString::number(std::time(nullptr))));
    }

    // From the tick, with the window's running mark set: every way out
    // either clears it or leaves it to the fetch.
    void startFetch() {
        const std::string site = readWebSettings(services_.settingsPath).site;
        updateHomeButton(site);
        const std::optional<FrontEndSession::OwnIdentity> own = window_.session().ownIdentity();
        if (site.empty() || !own) {
            window_.linkFetchEnded();
            return;
        }
        // Refused only while a fetch runs, and that one clears the mark.
        fetcher_->start(site, own->cGuid, own->eGuid);
    }

    void showNavigation() {
        const std::string page = readWebSettings(services_.settingsPath).navPage;
        if (page.empty())
            navigation_->showLocalPage(localNavigationPage(services_.settingsPath));
        else
            navigation_->showNavigation(page);
    }

    MainWindow& window_;
    WebSideServices services_;
    LinkBarFetcher* fetcher_ = nullptr;
    std::unique_ptr<NavigationWindow> navigation_;
};

}  // namespace

void installWebSide(MainWindow& window, WebSideServices services) {
    new WebSide(window, std::move(services));
}

}  // namespace velumo
