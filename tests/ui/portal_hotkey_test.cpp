// The hot key where the display has no X server (here the offscreen
// platform): with no portal on the session bus the options page says the
// key is not available; with a global shortcuts portal (a fake of our own
// on a private bus) the key is bound there and its activation shows the
// window as the X11 key does.
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "ui/options_page.h"
#include "ui/desktop_fixture.h"
#include "ui/portal_shortcut.h"
#include "ui/session_bus.h"

using namespace velumo;
using namespace velumo::test;

class PortalHotKeyTest : public QObject {
    Q_OBJECT
    std::unique_ptr<PrivateSessionBus> bus;

    static QDBusInterface control() {
        return QDBusInterface(QStringLiteral("org.freedesktop.portal.Desktop"),
                              QStringLiteral("/org/freedesktop/portal/desktop"),
                              QStringLiteral("org.velumo.test.FakePortal"), QDBusConnection::sessionBus());
    }

private slots:
    void initTestCase() {
        bus = std::make_unique<PrivateSessionBus>();
        QVERIFY(bus->ok());
    }
    void cleanupTestCase() { bus.reset(); }

    void triggersFollowTheVirtualKey_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("trigger");
        QTest::newRow("letter") << int('Q') << "CTRL+q";
        QTest::newRow("digit") << int('7') << "CTRL+7";
        QTest::newRow("F12") << 0x7b << "CTRL+F12";
        QTest::newRow("none") << 0x20 << "";
    }
    void triggersFollowTheVirtualKey() {
        QFETCH(int, key);
        QFETCH(QString, trigger);
        QCOMPARE(PortalShortcut::triggerOf(key), trigger);
    }

    // First, while the bus has no portal.
    void withoutAPortalTheOptionsPageSaysTheKeyIsNotAvailable() {
        DesktopFixture f(0, true);
        QTRY_VERIFY(!f.window->hotKeyAvailable());
        QVERIFY(!f.window->hotKeyRegistered());
        f.window->setView(MainWindow::View::Options);
        QVERIFY(!f.extras.options->hotKeyNote()->isHidden());
        QCOMPARE(f.extras.options->hotKeyNote()->text(), QStringLiteral("此会话中快捷键不可用"));
    }

    void thePortalBindsTheKeyAndItsActivationShowsTheWindow() {
        QVERIFY(bus->startHelper(QStringLiteral(FAKE_PORTAL)));
        DesktopFixture f(0, true);
        f.options->hotKey.store('K');
        QVERIFY(f.window->registerHotKey('K'));
        QTRY_VERIFY(f.window->hotKeyRegistered());
        QVERIFY(f.window->hotKeyAvailable());
        QCOMPARE(QDBusReply<QString>(control().call(QStringLiteral("Bound"))).value(), "show-hide=CTRL+k");
        f.window->setView(MainWindow::View::Options);
        QVERIFY(f.extras.options->hotKeyNote()->isHidden());
        f.window->hide();

        // Another program's shortcut is not ours.
        QVERIFY(control().call(QStringLiteral("Activate"), QStringLiteral("other")).type() == QDBusMessage::ReplyMessage);
        QTest::qWait(200);
        QVERIFY(!f.window->isVisible());
        QVERIFY(control().call(QStringLiteral("Activate"), QStringLiteral("show-hide")).type() == QDBusMessage::ReplyMessage);
        QTRY_VERIFY(f.window->isVisible());

        // A new key rebinds in the same session.
        QVERIFY(f.window->registerHotKey(0x70));
        QTRY_COMPARE(QDBusReply<QString>(control().call(QStringLiteral("Bound"))).value(), "show-hide=CTRL+F1");
        // So does the options page's "保存".
        f.extras.options->hotKeyEdit()->setText(QStringLiteral("j"));
        f.extras.options->save();
        QTRY_COMPARE(QDBusReply<QString>(control().call(QStringLiteral("Bound"))).value(), "show-hide=CTRL+j");
    }
};

QTEST_MAIN(PortalHotKeyTest)
#include "portal_hotkey_test.moc"
