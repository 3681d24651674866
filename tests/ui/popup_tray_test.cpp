// The popup of a finished receive and the notification-area icon: place,
// time and text of the popup, the icon's tool tip, menu, blink and clicks,
// and how the UI tick and the window's activation drive them.
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "ui/received_popup.h"
#include "ui/tray_icon.h"
#include "ui/desktop_fixture.h"
#include "ui/pictures.h"

using namespace velumo;
using namespace velumo::test;

class PopupTrayTest : public QObject {
    Q_OBJECT

    // A receive in the log that finishes at the next tick.
    void finishReceive(DesktopFixture& f, const std::string& path) {
        TransferView v;
        v.displayPath = path;
        const TransferId id = f.session->announceReceive(v);
        f.window->uiTick();
        f.session->end(id);
    }

private slots:
    // Qt Test runs this after each test function. A popup left open would otherwise be counted by
    // the tests that expect popups() to hold exactly one.
    void cleanup() { closePopups(); }

    void thePopupSitsInTheBottomRightCornerOfTheWorkArea() {
        struct Case {
            QRect work;
            QPoint expected;
        };
        const Case cases[] = {
            {QRect(0, 0, 1280, 770), QPoint(1280 - 181 - 10, 770 - 107)},
            // A panel on the left or at the top moves the work area's origin.
            {QRect(64, 30, 1216, 770), QPoint(64 + 1216 - 181 - 10, 30 + 770 - 107)},
        };
        for (const Case& c : cases)
            QCOMPARE(ReceivedPopup::placeFor(c.work, kPopupSize), c.expected);

        QTemporaryDir dir;
        QPointer<ReceivedPopup> popup = ReceivedPopup::showPopup("a.txt", QColor(kPopupTextRgb), 2, dir.filePath("1.bmp"));
        QVERIFY(popup->isVisible());
        QCOMPARE(popup->size(), kPopupSize);
        QCOMPARE(popup->pos(), ReceivedPopup::placeFor(QGuiApplication::primaryScreen()->availableGeometry(), kPopupSize));
        QVERIFY(popup->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(popup->windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(popup->windowFlags() & Qt::Tool, Qt::Tool);
    }

    void aTwoSecondPopupIsGoneAfterTwoSeconds() {
        QPointer<ReceivedPopup> popup = ReceivedPopup::showPopup("b.txt", QColor(kPopupTextRgb), 2, QString());
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(1500);
        QVERIFY(popup);
        QTRY_VERIFY_WITH_TIMEOUT(!popup, 1500);
        QVERIFY(clock.elapsed() >= 1900);
    }

    void aSevenSecondPopupLastsSevenTicks() {
        QPointer<ReceivedPopup> popup = ReceivedPopup::showPopup("c.txt", QColor(kPopupTextRgb), 7, QString());
        for (int i = 0; i < 6; ++i)
            popup->tick();
        QCOMPARE(popup->secondsLeft(), 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(popup && popup->isVisible());
        popup->tick();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!popup);
    }

    // Beside a sender's line the text has one line; alone it gets a second
    // before it is cut.
    void longNamesEndInAnEllipsis() {
        const QString shortName = QStringLiteral("报告.doc");
        const QString longName = QString(60, QChar(u'长')) + QStringLiteral(".txt");
        const QString longLatin = QString(60, QChar(u'x')) + QStringLiteral(".txt");
        QPointer<ReceivedPopup> a = ReceivedPopup::showPopup(shortName, QColor(kPopupTextRgb), 2, QString());
        QCOMPARE(a->shownText(), shortName);
        struct Case {
            QString text;
            QString sender;
            qsizetype lines;
        };
        for (const Case& c : {Case{longName, QString(), 2}, Case{longName, QStringLiteral("老王"), 1},
                              Case{longLatin, QString(), 2}}) {
            QPointer<ReceivedPopup> b = ReceivedPopup::showPopup(c.text, QColor(kPopupTextRgb), 2, QString(), c.sender);
            const QString shown = b->shownText();
            QCOMPARE(shown.split(u'\n').size(), c.lines);
            QVERIFY2(shown.endsWith(QChar(0x2026)), qPrintable(shown));
            QVERIFY(shown.size() < c.text.size());
            QVERIFY(shown.startsWith(c.text.left(2)));
            // A name with no break in it is cut anywhere, never wider than the picture.
            const QFontMetrics metrics(b->textFont());
            for (const QString& line : shown.split(u'\n'))
                QVERIFY2(metrics.horizontalAdvance(line) <= b->width(), qPrintable(line));
            b->close();
        }
        QPointer<ReceivedPopup> b = ReceivedPopup::showPopup(longName, QColor(kPopupTextRgb), 2, QString());
        // Several popups stack on the same place.
        QCOMPARE(a->pos(), b->pos());
    }

    void aClickBringsTheWindowUpAndTakesThePopupAway() {
        QPointer<ReceivedPopup> popup = ReceivedPopup::showPopup("d.txt", QColor(kPopupTextRgb), 7, QString());
        QSignalSpy clicks(popup.data(), &ReceivedPopup::clicked);
        QTest::mouseClick(popup.data(), Qt::LeftButton, {}, QPoint(50, 50));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(clicks.size(), 1);
        QVERIFY(!popup);
    }

    void aPictureFileTakesThePlaceOfTheBuiltInOne() {
        QTemporaryDir dir;
        QImage picture(120, 60, QImage::Format_RGB32);
        picture.fill(qRgb(40, 90, 40));
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x)
                picture.setPixel(x, y, qRgb(255, 255, 255));
        QVERIFY(picture.save(dir.filePath("1.bmp")));
        QPointer<ReceivedPopup> popup = ReceivedPopup::showPopup("e.txt", QColor(kPopupTextRgb), 2, dir.filePath("1.bmp"));
        QCOMPARE(popup->size(), QSize(120, 60));
        // White is cut out of the shape, which painting keeps to here
        // (offscreen has no window masks, as Wayland).
        QVERIFY(popup->mask().isEmpty());
        QVERIFY(!popup->paintClip().contains(QPoint(3, 3)));
        QVERIFY(popup->paintClip().contains(QPoint(60, 30)));
    }

    void theIconHasItsToolTipAndMenu() {
        DesktopFixture f;
        TrayIcon* tray = f.extras.tray;
        QVERIFY(tray->shown());
        QVERIFY(tray->trayIcon());
        QCOMPARE(tray->trayIcon()->toolTip(), QStringLiteral("Velumo一键传输"));
        QCOMPARE(tray->iconId(), int(TrayIcon::kIconNormal));
        QStringList texts;
        for (QAction* a : tray->menu()->actions())
            texts << a->text();
        QCOMPARE(texts, (QStringList{QStringLiteral("显示/隐藏 窗口"), QStringLiteral("退出velumo")}));
        QCOMPARE(tray->trayIcon()->contextMenu(), tray->menu());

        tray->menu()->actions().at(1)->trigger();
        QCOMPARE(f.quits, 0);  // posted, as the menu closes first
        QTRY_COMPARE(f.quits, 1);

        f.window->hide();
        tray->menu()->actions().at(0)->trigger();
        QTRY_VERIFY(f.window->isVisible());

        tray->setToolTip(QString(80, QChar(u'x')));
        QCOMPARE(tray->trayIcon()->toolTip().size(), 63);
    }

    void withTheNoTrayFlagThereIsNoIconUntilItIsShown() {
        DesktopFixture f(1);
        TrayIcon* tray = f.extras.tray;
        QVERIFY(!tray->shown());
        QVERIFY(!tray->trayIcon());
        // A blink asked for while hidden goes on once the icon is there.
        tray->startBlink();
        tray->setShown(true);
        QVERIFY(tray->trayIcon());
        QVERIFY(tray->blinking());
        QSignalSpy changes(tray, &TrayIcon::iconChanged);
        QTRY_VERIFY_WITH_TIMEOUT(changes.size() >= 1, 1500);
        tray->setShown(false);
        QVERIFY(!tray->trayIcon());
        QVERIFY(tray->blinking());  // the state survives
        const qsizetype seen = changes.size();
        QTest::qWait(600);
        QCOMPARE(changes.size(), seen);  // but no timer runs without the icon
    }

    void theIconBlinksEveryHalfSecondAndStopsWhenTheWindowIsActivated() {
        DesktopFixture f;
        TrayIcon* tray = f.extras.tray;
        std::vector<std::pair<int, qint64>> changes;
        QElapsedTimer clock;
        connect(tray, &TrayIcon::iconChanged, this, [&](int id) { changes.emplace_back(id, clock.elapsed()); });
        // A receive ends while the window is hidden: blink and a long popup.
        finishReceive(f, "/save/hidden.txt");
        f.window->hide();
        clock.start();
        f.window->uiTick();
        QVERIFY(tray->blinking());
        QCOMPARE(tray->blinkPeriod(), TrayIcon::kBlinkPeriodMs);
        QCOMPARE(popups().size(), size_t(1));
        QCOMPARE(popups()[0]->secondsLeft(), kPopupLongSeconds);
        QCOMPARE(popups()[0]->text(), QStringLiteral("hidden.txt"));

        QTRY_VERIFY_WITH_TIMEOUT(changes.size() >= 3, 3000);
        QCOMPARE(changes[0].first, int(TrayIcon::kIconBlink));
        QCOMPARE(changes[1].first, int(TrayIcon::kIconNormal));
        QCOMPARE(changes[2].first, int(TrayIcon::kIconBlink));
        for (size_t i = 1; i < 3; ++i) {
            const qint64 gap = changes[i].second - changes[i - 1].second;
            QVERIFY2(gap >= 400 && gap <= 700, qPrintable(QString::number(gap)));
        }

        // Bringing the window back stops it on the normal icon.
        QVERIFY(f.show());
        QTRY_VERIFY(!tray->blinking());
        QCOMPARE(tray->iconId(), int(TrayIcon::kIconNormal));
        const size_t seen = changes.size();
        QTest::qWait(600);
        QCOMPARE(changes.size(), seen);
    }

    void aReceiveWhileTheWindowIsInFrontOnlyShowsAShortPopup() {
        DesktopFixture f;
        QVERIFY(f.show());
        finishReceive(f, "/save/front.txt");
        f.window->uiTick();
        QVERIFY(!f.extras.tray->blinking());
        QCOMPARE(popups().size(), size_t(1));
        // The window in front decides the duration: kPopupShortSeconds here, against
        // kPopupLongSeconds when the receive ends while it is hidden.
        QCOMPARE(popups()[0]->secondsLeft(), kPopupShortSeconds);
        // Its click brings the main window up.
        f.window->hide();
        QTest::mouseClick(popups()[0], Qt::LeftButton, {}, QPoint(40, 40));
        QVERIFY(f.window->isVisible());
    }

    // No icon, and a desktop that ignores minimising (several Wayland
    // compositors): closing hides the window all the same and says once how
    // to get it back; a start of the program brings it back (the hand-off).
    void withoutATrayWhereMinimisingIsIgnoredClosingHidesAndSaysTheWayBack() {
        DesktopFixture f(1, false, false, false);
        QVERIFY(f.show());
        QVERIFY(!f.window->trayPresent());
        QSignalSpy told(f.window.get(), &MainWindow::hiddenWithoutTray);
        QTest::keyClick(f.window.get(), Qt::Key_Escape);
        QVERIFY(!f.window->isVisible());
        QVERIFY(!f.window->isMinimized());
        QCOMPARE(told.size(), 1);
        QCOMPARE(popups().size(), size_t(1));
        QCOMPARE(popups()[0]->text(), QStringLiteral("再次启动 Velumo 即可打开窗口"));
        // The whole sentence is shown, over two lines where it must.
        const QString shown = popups()[0]->shownText();
        QVERIFY2(!shown.contains(QChar(0x2026)), qPrintable(shown));
        QCOMPARE(QString(shown).remove(u'\n').remove(u' '), QStringLiteral("再次启动Velumo即可打开窗口"));
        f.window->activate();
        QVERIFY(f.window->isVisible());
        f.window->hideOrMinimise();
        QVERIFY(!f.window->isVisible());
        QCOMPARE(told.size(), 1);  // said once a run

        // Where minimising works, it is what closing does without a tray.
        DesktopFixture g(1, false, false, true);
        QVERIFY(g.show());
        g.window->hideOrMinimise();
        QVERIFY(g.window->isMinimized());
        QVERIFY(g.window->isVisible());
    }

    void aLeftClickOnTheIconShowsOrHidesTheWindow() {
        DesktopFixture f;
        QSystemTrayIcon* icon = f.extras.tray->trayIcon();
        f.window->hide();
        // Emitting the signal stands in for a real click, so the test does not depend on the
        // desktop having a notification area.
        emit icon->activated(QSystemTrayIcon::Trigger);
        QVERIFY(f.window->isVisible());
        // Activation arrives through the event loop, after the window is already visible. The
        // second click is sent only once the window counts as active.
        QTRY_VERIFY(f.window->activeFlag());
        emit icon->activated(QSystemTrayIcon::Trigger);
        QVERIFY(!f.window->isVisible());
        // The right button only opens the menu.
        emit icon->activated(QSystemTrayIcon::Context);
        QVERIFY(!f.window->isVisible());
    }
};

QTEST_MAIN(PopupTrayTest)
#include "popup_tray_test.moc"
