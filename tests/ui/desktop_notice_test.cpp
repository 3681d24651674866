// Finished receives told through the desktop's notification service on a
// private session bus, with a notification service of the test's own: the
// notice names the item and its sender and carries an action that shows
// it; without a service, or with one that refuses, the own popup says the
// same, the sender on its own line.
#include <QApplication>
#include <QDBusInterface>
#include <QDBusReply>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include "ui/received_popup.h"
#include "ui/desktop_fixture.h"
#include "ui/desktop_notice.h"
#include "ui/session_bus.h"

using namespace velumo;
using namespace velumo::test;

namespace {

QDBusInterface control() {
    return QDBusInterface(QStringLiteral("org.freedesktop.Notifications"),
                          QStringLiteral("/org/freedesktop/Notifications"),
                          QStringLiteral("org.velumo.test.FakeNotifications"), QDBusConnection::sessionBus());
}

QStringList notices() {
    QDBusInterface c = control();
    const QDBusReply<QStringList> reply = c.call(QStringLiteral("Notices"));
    return reply.isValid() ? reply.value() : QStringList();
}

}  // namespace

class DesktopNoticeTest : public QObject {
    Q_OBJECT
    std::unique_ptr<PrivateSessionBus> bus;

    // A receive from 老王 that ends at the next tick, the window hidden.
    static void receiveEnds(DesktopFixture& f, const std::string& name) {
        TransferView v;
        v.peerAddress = "10.1.2.3";
        v.peerName = "老王";
        v.displayPath = "/save/" + name;
        v.finishedAsPath = "/save/" + name;
        const TransferId id = f.session->announceReceive(v);
        f.window->uiTick();
        f.session->end(id);
        f.window->hide();
        f.window->uiTick();
    }

private slots:
    void initTestCase() {
        bus = std::make_unique<PrivateSessionBus>();
        QVERIFY(bus->ok());
    }
    void cleanupTestCase() { bus.reset(); }
    void cleanup() { closePopups(); }

    // First, while no service is on the bus.
    void withoutAServiceTheOwnPopupNamesTheSender() {
        DesktopFixture f(0, false, true);
        QVERIFY(f.extras.notifier);
        QVERIFY(!f.extras.notifier->serviceAvailable());
        receiveEnds(f, "报告.doc");
        QCOMPARE(popups().size(), size_t(1));
        ReceivedPopup* popup = popups()[0];
        QCOMPARE(popup->text(), QStringLiteral("报告.doc"));
        QCOMPARE(popup->senderLine(), QStringLiteral("来自: 老王"));
        // A tool window of a fixed size: compositors that tile float it.
        QCOMPARE(popup->windowFlags() & Qt::Tool, Qt::Tool);
        QCOMPARE(popup->minimumSize(), popup->maximumSize());
        QVERIFY(QTest::qWaitForWindowExposed(popup));
        QVERIFY(popup->grab().save(QStringLiteral(VELUMO_ARTEFACT_DIR "/popup_with_sender.png")));
    }

    void aServiceGetsTheNoticeAndItsActionShowsTheItem() {
        QVERIFY(bus->startHelper(QStringLiteral(FAKE_NOTIFICATIONS)));
        DesktopFixture f(0, false, true);
        QTRY_VERIFY(f.extras.notifier->serviceAvailable());
        QSignalSpy delivered(f.extras.notifier, &DesktopNotifier::delivered);
        receiveEnds(f, "报告.doc");
        QTRY_COMPARE(delivered.size(), 1);
        QVERIFY(popups().empty());  // the desktop shows it, not the own popup
        const QStringList seen = notices();
        QCOMPARE(seen.size(), 1);
        const QStringList fields = seen[0].split(u'\t');
        QCOMPARE(fields.size(), 6);
        QCOMPARE(fields[0], QStringLiteral("Velumo"));
        QCOMPARE(fields[1], QStringLiteral("收到文件"));
        QCOMPARE(fields[2], QStringLiteral("报告.doc\n来自: 老王"));
        QCOMPARE(fields[3], QStringLiteral("default|打开所在文件夹|show|打开所在文件夹"));
        QVERIFY2(fields[4].contains(QStringLiteral("desktop-entry=velumo")), qPrintable(fields[4]));
        QVERIFY2(fields[4].contains(QStringLiteral("category=transfer.complete")), qPrintable(fields[4]));
        QCOMPARE(fields[5], QStringLiteral("7000"));  // the window was away: the long time

        // Its action shows the stored file; an id the program never got is
        // no business of it.
        const uint id = delivered[0][0].toUInt();
        QDBusInterface c = control();
        c.call(QStringLiteral("Invoke"), id + 100, QStringLiteral("show"));
        c.call(QStringLiteral("Invoke"), id, QStringLiteral("show"));
        QTRY_COMPARE(f.opened, std::vector<std::string>{"/save/报告.doc"});
        c.call(QStringLiteral("Invoke"), id, QStringLiteral("default"));
        QTRY_COMPARE(f.opened.size(), size_t(2));
    }

    void aServiceThatRefusesLeavesItToTheOwnPopup() {
        QDBusInterface c = control();
        c.call(QStringLiteral("SetRefuse"), true);
        DesktopFixture f(0, false, true);
        QVERIFY(f.extras.notifier->serviceAvailable());
        receiveEnds(f, "b.txt");
        QTRY_COMPARE(popups().size(), size_t(1));
        QCOMPARE(popups()[0]->senderLine(), QStringLiteral("来自: 老王"));
        c.call(QStringLiteral("SetRefuse"), false);
    }
};

QTEST_MAIN(DesktopNoticeTest)
#include "desktop_notice_test.moc"
