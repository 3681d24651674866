// The web side of the main window against an HTTP server of the test's own
// on 127.0.0.1: the link bar's refresh on the tick, the links that may open,
// the navigation window, and silence while the web settings are empty.
#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <fstream>
#include <mutex>

#include "platform/event.h"
#include "support/http_test_server.h"
#include "ui/navigation_window.h"
#include "ui/main_window.h"
#include "ui/image_button.h"
#include "ui/link_bar_fetcher.h"
#include "ui/ui_fixture.h"
#include "ui/web_side.h"

using namespace velumo;
using namespace velumo::test;

namespace {

// The whole request target with its query. `serve` compares it exactly, so a fetch with another
// query gets the 404 and is not counted by `linkRequests`.
const std::string kLinkPath = "/velumo_adv/adv.php?t=1&g=M_OWN_";
const std::string kNavPath = "/nav.html";

// What the test's web site answers; the link document may be held back
// until the test lets it go.
struct Site {
    // `serve` copies the body and the hold flag under this lock and gives it up before it waits,
    // so a held link request does not block one for the navigation page.
    std::mutex mutex;
    std::string linkBody;
    std::string navBody = "<html><body><p>网址导航</p><a href=\"b.html\">下一页</a></body></html>";
    bool holdLinks = false;
    Event release;

    // Runs apart from the test's thread, which goes on ticking and checking while a link request
    // is held here.
    void serve(HttpTestConnection& c) {
        std::string body;
        bool hold = false;
        {
            const std::lock_guard lock(mutex);
            if (c.target() == kLinkPath) {
                body = linkBody;
                hold = holdLinks;
            } else if (c.target() == kNavPath) {
                body = navBody;
            } else {
                c.send(httpResponse("HTTP/1.1 404 Not Found\r\nContent-Length: 0", ""));
                return;
            }
        }
        // The result of the wait is not looked at: the answer goes out once the test releases it
        // or the wait gives up.
        if (hold)
            release.wait(10000);
        // `size` counts UTF-8 bytes, as Content-Length requires, not Chinese characters.
        c.send(httpResponse("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                std::to_string(body.size()),
                            body));
    }
};

// Finds hidden windows too, so a result means that the window exists, not that it is shown. Null
// when there is none.
NavigationWindow* navigationWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* adv = qobject_cast<NavigationWindow*>(w))
            return adv;
    return nullptr;
}

}  // namespace

// Runs the real window and its web side against `site`. A test writes the settings file, makes the
// window, drives it by ticks and clicks, and then checks the widgets, the server's request list
// and the two lists of opened links.
class WebSideTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Site> site;
    // Its handler holds a plain pointer to `site`, so the server must be gone before `site` is
    // replaced or destroyed.
    std::unique_ptr<HttpTestServer> server;
    std::shared_ptr<FakeSession> session;
    std::unique_ptr<MainWindow> window;
    QTemporaryDir dir;
    std::string settingsPath;
    std::vector<QUrl> opened;        // through the program's opener
    std::vector<QUrl> systemOpened;  // what reached the desktop's URL handling

    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // settings are complete before the next line of a test can cause them to be read.
    void writeSettings(const std::string& site_, const std::string& navPage) {
        std::ofstream(settingsPath, std::ios::trunc) << "[web]\nsite=" << site_ << "\nnavpage=" << navPage << "\n";
    }
    void configureLoopback() { writeSettings(server->url("/"), server->url(kNavPath)); }

    // `fakeOpener`: links go to `opened`; otherwise to the desktop, which
    // the test's URL handlers stand in for.
    void makeWindow(bool fakeOpener = true) {
        window = std::make_unique<MainWindow>(windowServices(session, dir));
        WebSideServices web;
        web.settingsPath = settingsPath;
        if (fakeOpener)
            web.openLink = [this](const QUrl& url) {
                opened.push_back(url);
                return true;
            };
        web.limits.totalSeconds = 15;
        // The fetcher is looked up as a child of the window, so `fetcher` finds it only after this
        // call.
        installWebSide(*window, web);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }
    LinkBarFetcher* fetcher() { return window->findChild<LinkBarFetcher*>(); }
    // Ticks until the next tick that may start a link fetch, and takes it.
    void tickToNextFetch() {
        // Ticks at least once, then stops at counts such as 1, 41 and 81. Called again at 1, it
        // goes on to 41 instead of returning at once.
        do
            window->uiTick();
        while (window->tickCount() % 40 != 1);
    }
    int linkRequests() {
        int n = 0;
        // The match must be at the very start of the request, and the space after the path keeps
        // longer targets from counting. The comparison adds 1 or 0.
        for (const std::string& r : server->requests())
            n += r.find("GET " + kLinkPath + " ") == 0;
        return n;
    }
    int navRequests() {
        int n = 0;
        for (const std::string& r : server->requests())
            n += r.find("GET " + kNavPath + " ") == 0;
        return n;
    }

public slots:
    // A slot, because QDesktopServices calls its handler by name, and public, because Qt Test
    // would run a private slot as a test.
    void systemOpen(const QUrl& url) { systemOpened.push_back(url); }

private slots:
    void initTestCase() {
        // Nothing a test does may start a real browser.
        for (const char* scheme : {"http", "https", "javascript", "file", "ftp"})
            QDesktopServices::setUrlHandler(scheme, this, "systemOpen");
    }
    // The handlers point at this object, so they are removed while it still lives. The schemes
    // must be the same as in `initTestCase`.
    void cleanupTestCase() {
        for (const char* scheme : {"http", "https", "javascript", "file", "ftp"})
            QDesktopServices::unsetUrlHandler(scheme);
    }
    void init() {
        site = std::make_unique<Site>();
        // The previous server was reset in `cleanup`, so no handler still points at the old site
        // when `init` replaces it.
        server = std::make_unique<HttpTestServer>([s = site.get()](HttpTestConnection& c) { s->serve(c); });
        session = std::make_shared<FakeSession>();
        settingsPath = dir.filePath("config.ini").toStdString();
        opened.clear();
        systemOpened.clear();
    }
    void cleanup() {
        // Comes first so that a request still held in `serve` can finish before the server is
        // taken down.
        site->release.set();
        window.reset();
        QVERIFY(navigationWindow() == nullptr);  // goes with the main window
        server.reset();
        session.reset();
    }

    void fetchUpdatesTheBar_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("changes");
        QTest::addColumn<QString>("text");  // the bar's text afterwards, when it changes
        QTest::addColumn<bool>("richText");
        // Of four entries two are shown. "hide" and the javascript address are left out, while an
        // entry without "c" counts as shown. The & in a text becomes &amp; because the bar is rich
        // text.
        QTest::newRow("links with Chinese texts")
            << QByteArray("[{\"c\":\"show\",\"u\":\"http://127.0.0.1/a\",\"t\":\"软件下载\"},"
                          "{\"c\":\"hide\",\"u\":\"http://127.0.0.1/h\",\"t\":\"隐藏\"},"
                          "{\"u\":\"https://127.0.0.1/b\",\"t\":\"网址&导航\"},"
                          "{\"c\":\"show\",\"u\":\"javascript:alert(1)\",\"t\":\"脚本\"}]")
            << true
            << QString(" <a href=\"http://127.0.0.1/a\">软件下载</a> <a href=\"https://127.0.0.1/b\">网址&amp;导航</a>")
            << true;
        // The closing bracket is missing. The bar keeps its old text even though the first entry
        // could be read.
        QTest::newRow("JSON syntax error") << QByteArray("[{\"u\":\"http://127.0.0.1/a\",\"t\":\"软件下载\"}") << false
                                           << QString() << true;
        // One object without an array around it is accepted too, but its only entry is hidden, so
        // there is nothing to put in the bar.
        QTest::newRow("no showable entry") << QByteArray("{\"c\":\"hide\",\"u\":\"http://127.0.0.1/a\",\"t\":\"x\"}")
                                           << false << QString() << true;
        // Text that is not JSON is shown as it came. The format must be plain, or the tag in it
        // would turn into a link.
        QTest::newRow("plain text stays plain")
            << QByteArray("今日推荐 <a href=\"javascript:x\">点这里</a>") << true
            << QString("今日推荐 <a href=\"javascript:x\">点这里</a>") << false;
    }
    void fetchUpdatesTheBar() {
        QFETCH(QByteArray, body);
        QFETCH(bool, changes);
        QFETCH(QString, text);
        QFETCH(bool, richText);
        site->linkBody = body.toStdString();
        configureLoopback();
        makeWindow();
        QLabel* bar = window->linkBar();
        const QString before = bar->text();
        QVERIFY(before.contains("Velumo " VELUMO_VERSION));

        // The spy must be connected before the tick that starts the fetch, or it could miss the
        // signal.
        QSignalSpy fetched(fetcher(), &LinkBarFetcher::fetched);
        tickToNextFetch();
        QVERIFY(fetched.wait(10000));
        QCOMPARE(linkRequests(), 1);
        // In the rows without a change the fetch still ends and signals, so the old text is
        // compared after the answer was handled and not before.
        QCOMPARE(bar->text(), changes ? text : before);
        QCOMPARE(bar->textFormat(), richText ? Qt::RichText : Qt::PlainText);
    }

    void emptySettingsSendNothing() {
        writeSettings("", "");
        makeWindow();
        tickToNextFetch();
        // No address: the home button says so and cannot be pressed, and
        // the navigation window explains how to set its page.
        ImageButton* home = window->button(MainWindow::kHomePage);
        QVERIFY(!home->isEnabled());
        QVERIFY(home->toolTip().contains(QStringLiteral("没有设置网站地址")));
        QTest::mouseClick(window->button(MainWindow::kNavigation), Qt::LeftButton);
        // The button is disabled, so this click must do nothing; `opened` is checked for that
        // below.
        QTest::mouseClick(home, Qt::LeftButton);
        QVERIFY(!window->linkBar()->text().contains("href"));
        QVERIFY(navigationWindow()->isVisible());
        const QString local = navigationWindow()->browser()->toPlainText();
        QVERIFY2(local.contains(QStringLiteral("navpage=")) && local.contains(QString::fromStdString(settingsPath)),
                 qPrintable(local));
        navigationWindow()->hide();
        // Leaves time for a stray request to reach the server before the list is checked to be
        // empty.
        QTest::qWait(300);
        QVERIFY(server->requests().empty());
        QVERIFY(opened.empty());

        // The fetch that found no site ended at once: the next one runs.
        configureLoopback();
        // The window stays the same: the new settings are picked up by the next fetch without a
        // restart.
        site->linkBody = "{\"u\":\"http://127.0.0.1/a\",\"t\":\"a\"}";
        QSignalSpy fetched(fetcher(), &LinkBarFetcher::fetched);
        tickToNextFetch();
        QVERIFY(fetched.wait(10000));
        QCOMPARE(linkRequests(), 1);
        // Once a site is set the home button takes it.
        QVERIFY(home->isEnabled());
        QCOMPARE(home->toolTip(), QStringLiteral("官方网站,查询最新版本"));
    }

    void homePageIsTheSiteWithTheTime() {
        configureLoopback();
        makeWindow();
        QTest::mouseClick(window->button(MainWindow::kHomePage), Qt::LeftButton);
        QCOMPARE(opened.size(), size_t(1));
        QCOMPARE(opened[0].toString(QUrl::RemoveQuery), QString::fromStdString(server->url("/")));
        // The query as a whole must be a number: `toLongLong` gives 0 for other text, which fails
        // this bound.
        QVERIFY(opened[0].query().toLongLong() > 1'600'000'000);
    }

    void onlyWebLinksOpen_data() {
        QTest::addColumn<bool>("fakeOpener");
        QTest::newRow("program's opener") << true;
        QTest::newRow("desktop") << false;
    }
    void onlyWebLinksOpen() {
        QFETCH(bool, fakeOpener);
        configureLoopback();
        makeWindow(fakeOpener);
        QLabel* bar = window->linkBar();
        // None of these may open. The last has the right scheme but no host, so checking the
        // scheme alone is not enough.
        for (const char* link : {"javascript:alert(1)", "file:///etc/passwd", "ftp://127.0.0.1/x", "http:///nohost"})
            emit bar->linkActivated(link);
        emit bar->linkActivated("http://127.0.0.1:9/a");

        QTest::mouseClick(window->button(MainWindow::kNavigation), Qt::LeftButton);
        NavigationWindow* adv = navigationWindow();
        QSignalSpy downloaded(adv, &NavigationWindow::pageDownloaded);
        // The page must have arrived first, since the relative link below is resolved against its
        // address.
        QVERIFY(downloaded.wait(10000));
        emit adv->browser()->anchorClicked(QUrl("javascript:alert(2)j"));
        emit adv->browser()->anchorClicked(QUrl("b.html"));  // relative to the page

        const std::vector<QUrl> expected = {QUrl("http://127.0.0.1:9/a"), QUrl(QString::fromStdString(server->url("/b.html")))};
        QCOMPARE(fakeOpener ? opened : systemOpened, expected);
        // The other list stays empty: a given opener takes the place of the desktop and is not
        // called in addition to it.
        QVERIFY(fakeOpener ? systemOpened.empty() : opened.empty());
    }

    void navigationWindowShowsThePageAndHides() {
        configureLoopback();
        makeWindow();
        // The window is made along with the main window and kept hidden until its button is
        // pressed.
        NavigationWindow* adv = navigationWindow();
        QVERIFY(adv);
        QVERIFY(!adv->isVisible());
        QCOMPARE(navRequests(), 0);  // nothing until it is asked for

        QSignalSpy downloaded(adv, &NavigationWindow::pageDownloaded);
        QTest::mouseClick(window->button(MainWindow::kNavigation), Qt::LeftButton);
        QVERIFY(adv->isVisible());
        QVERIFY(adv->windowState() & Qt::WindowMaximized);
        QCOMPARE(adv->windowTitle(), "Velumo导航");
        QVERIFY(downloaded.wait(10000));
        QCOMPARE(downloaded.takeFirst().at(0).toBool(), true);
        QVERIFY(adv->browser()->toPlainText().contains("网址导航"));
        QVERIFY(adv->browser()->toPlainText().contains("下一页"));

        QTest::keyClick(adv, Qt::Key_Escape);
        QVERIFY(!adv->isVisible());
        QTest::mouseClick(window->button(MainWindow::kNavigation), Qt::LeftButton);
        QVERIFY(adv->isVisible());
        // `close` returns false because the window refuses the close event and hides itself
        // instead.
        QVERIFY(!adv->close());
        QVERIFY(!adv->isVisible());
        QCOMPARE(navigationWindow(), adv);  // hidden, not gone
        QTest::qWait(100);
        // The second show uses the page already loaded. The short wait gives a wrong second
        // request time to arrive.
        QCOMPARE(navRequests(), 1);  // loaded once
    }

    void failedPageLoadsOnTheNextShow() {
        // `serve` answers this path with 404, so the download ends but counts as failed.
        writeSettings("", server->url("/missing.html"));
        makeWindow();
        NavigationWindow* adv = navigationWindow();
        QSignalSpy downloaded(adv, &NavigationWindow::pageDownloaded);
        QTest::mouseClick(window->button(MainWindow::kNavigation), Qt::LeftButton);
        QVERIFY(downloaded.wait(10000));
        QCOMPARE(downloaded.takeFirst().at(0).toBool(), false);
        QVERIFY(!adv->pageLoaded());

        // The address changes between two shows of the same window, so the retry must also read
        // the settings again.
        writeSettings("", server->url(kNavPath));
        QTest::keyClick(adv, Qt::Key_Escape);
        QTest::mouseClick(window->button(MainWindow::kNavigation), Qt::LeftButton);
        QVERIFY(downloaded.wait(10000));
        // The first result was taken out of the spy above, so this is the one of the second load.
        QCOMPARE(downloaded.takeFirst().at(0).toBool(), true);
        QVERIFY(adv->browser()->toPlainText().contains("网址导航"));
    }

    void fetchesNeverOverlap() {
        site->linkBody = "{\"u\":\"http://127.0.0.1/a\",\"t\":\"第一\"}";
        site->holdLinks = true;
        configureLoopback();
        makeWindow();
        QSignalSpy fetched(fetcher(), &LinkBarFetcher::fetched);
        tickToNextFetch();
        // Waits until the server has the request, so that the ticks below really fall within a
        // running fetch.
        QTRY_COMPARE_WITH_TIMEOUT(linkRequests(), 1, 10000);

        // Two more fetch ticks while the first is held.
        tickToNextFetch();
        tickToNextFetch();
        QTest::qWait(300);
        QCOMPARE(linkRequests(), 1);
        // The skipped ticks do not signal either; `fetched` comes from the held fetch alone.
        QVERIFY(fetched.isEmpty());

        site->release.set();
        QVERIFY(fetched.wait(10000));
        QVERIFY(window->linkBar()->text().contains("第一"));
        tickToNextFetch();
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 2, 10000);
        // Two requests from four fetch ticks: those that came during the held fetch were dropped,
        // not saved up to run after it.
        QCOMPARE(linkRequests(), 2);
    }

    void windowClosesWhileAFetchIsHeld() {
        site->holdLinks = true;
        configureLoopback();
        makeWindow();
        tickToNextFetch();
        // Without this wait the window might close before the request is under way, and the test
        // would prove nothing.
        QTRY_COMPARE_WITH_TIMEOUT(linkRequests(), 1, 10000);
        QElapsedTimer timer;
        timer.start();
        window.reset();  // must not wait for the server
        QVERIFY(timer.elapsed() < 2000);
        site->release.set();
        // The server still runs here, so the late answer goes out after the window is gone.
        // Anything that still used the window would do so during this wait.
        QTest::qWait(200);  // the abandoned fetch ends and touches nothing
    }
};

QTEST_MAIN(WebSideTest)
#include "web_side_test.moc"
