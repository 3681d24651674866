// Showing an item in the file manager: the D-Bus call on a bus of the
// test's own, and the xdg-open fallback with one plain argument.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "ui/file_manager.h"

using namespace velumo;

// A file manager that only writes down what it was asked to show.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Collects the URIs of all calls, so a second call would show up as a larger size.
    QStringList shown;
public slots:
    // The exported slot has the D-Bus signature (as, s). The second argument, a startup id, is
    // ignored.
    void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};

class FileManagerTest : public QObject {
    Q_OBJECT

    QProcess bus;
    QTemporaryDir dir;
    QString xdgOpenLog;
    bool haveBus = false;

    // No log file means that xdg-open was not called, which gives an empty list. Otherwise there
    // is one entry per argument, not per call.
    QStringList xdgOpenCalls() {
        QFile f(xdgOpenLog);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

private slots:
    void initTestCase() {
        // xdg-open is ours: it writes each argument on a line of its own.
        xdgOpenLog = dir.filePath("xdg-open.log");
        const QString script = dir.filePath("xdg-open");
        QFile f(script);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The quoted "$@" keeps an argument with spaces on one line. arg() fills in numbered
        // markers such as %1, so the %s of printf stays as it is.
        f.write(QString("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '%1'; done\n").arg(xdgOpenLog).toUtf8());
        f.close();
        QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        // Our directory goes in front, so this xdg-open is found first, while the rest of PATH
        // still works.
        qputenv("PATH", (dir.path() + ":" + qgetenv("PATH")).toUtf8());

        // A session bus of our own, before anything connects to one; it
        // starts no services of the machine.
        const QString config = dir.filePath("bus.conf");
        QFile c(config);
        QVERIFY(c.open(QIODevice::WriteOnly));
        c.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>\n"
                "<policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/></policy>"
                "</busconfig>\n");
        c.close();
        // With --nofork the daemon stays our child, so kill() can end it. --print-address=1 writes
        // the address to standard output, where it is read below.
        bus.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--print-address=1"});
        if (bus.waitForStarted(3000) && bus.waitForReadyRead(3000)) {
            const QByteArray address = bus.readLine().trimmed();
            qputenv("DBUS_SESSION_BUS_ADDRESS", address);
            // sessionBus() connects on first use and keeps that connection, so the address has to
            // be in the environment before this call.
            haveBus = QDBusConnection::sessionBus().isConnected();
        }
    }
    void cleanupTestCase() {
        bus.kill();
        bus.waitForFinished(3000);
    }
    // Each test starts without a log, so calls from the one before are not counted.
    void init() { QFile::remove(xdgOpenLog); }

    void withoutAFileManagerTheFolderOpens() {
        if (!haveBus)
            QSKIP("dbus-daemon could not be started");
        // A shell would split this name at the space and the semicolon and run the part in $().
        // One log line with the whole name shows that it was passed as a single argument.
        const QString folder = dir.filePath("a b;$(touch x)");
        QVERIFY(QDir().mkpath(folder));
        const QString item = folder + "/file 'one'.txt";
        // Nobody owns the file manager's name on this bus, so the fallback opens the folder that
        // holds the item. The item itself is not created.
        showItemInFileManager(item.toStdString());
        QTRY_COMPARE(xdgOpenCalls(), QStringList{folder});
        QVERIFY(!QFile::exists(dir.filePath("x")));
    }

    void aFileManagerShowsTheItem() {
        if (!haveBus)
            QSKIP("dbus-daemon could not be started");
        FakeFileManager manager;
        QDBusConnection session = QDBusConnection::sessionBus();
        QVERIFY(session.registerService("org.freedesktop.FileManager1"));
        QVERIFY(session.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
        const QString item = dir.filePath("报告 1.txt");
        showItemInFileManager(item.toStdString());
        // The wait runs the event loop, which the slot may need in order to be called in this same
        // process.
        QTRY_COMPARE(manager.shown.size(), 1);
        // The URI is percent-coded; decoded, it must give back the Chinese letters and the space.
        QCOMPARE(QUrl(manager.shown[0]).toLocalFile(), item);
        // Gives an xdg-open started by mistake time to write its log before the check that there
        // is none.
        QTest::qWait(100);
        QVERIFY(xdgOpenCalls().isEmpty());
        // The manager is a local object, and its name must be free again for a test that expects
        // no file manager.
        session.unregisterObject("/org/freedesktop/FileManager1");
        session.unregisterService("org.freedesktop.FileManager1");
    }
};

// No display is needed: a QCoreApplication is enough for D-Bus and child processes.
QTEST_GUILESS_MAIN(FileManagerTest)
#include "file_manager_test.moc"
