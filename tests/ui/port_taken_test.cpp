// The window whose port is taken: a box names the port and what holds it,
// and the window still sends (here to the holder itself, a receiver of the
// test's own on that port). Needs a network namespace of its own.
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

#include "app/settings_store.h"
#include "server/session.h"
#include "support/fake_receiver.h"
#include "ui/main_window.h"
#include "ui/ui_fixture.h"

using namespace velumo;
using namespace velumo::test;

class PortTakenTest : public QObject {
    Q_OBJECT

private slots:
    void aTakenPortIsSaidAndTheWindowStillSends() {
        if (qgetenv("VELUMO_NETNS") != "1")
            QSKIP("needs a network namespace of its own (scripts/in-netns.sh)");
        constexpr std::uint16_t kPort = 18684;
        FakeReceiver holder({}, kPort);
        QTemporaryDir home;
        QVERIFY(QDir().mkpath(home.filePath("bin")));
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
        SettingsStore options(home.filePath("bin/velumo").toStdString());
        options.applyStartupOverrides();
        options.port.store(kPort);

        MessageBoxWatcher boxes;
        MainWindow::Services services;
        services.options = &options;
        const auto session = std::make_shared<Session>(options);
        services.session = session;
        services.startNetwork = true;
        services.backgroundFile = home.filePath("1.bmp").toStdString();
        MainWindow window(std::move(services));
        QTRY_VERIFY_WITH_TIMEOUT(!boxes.seen().empty(), 10000);
        QCOMPARE(boxes.seen()[0].caption, QStringLiteral("提示"));
        const QString text = boxes.seen()[0].text;
        QVERIFY2(text.startsWith(QStringLiteral("端口 %1 已被占用: ").arg(kPort)), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("(进程 %1)").arg(::getpid())), qPrintable(text));
        QVERIFY2(text.endsWith(QStringLiteral("发送文件不受影响。")), qPrintable(text));

        const std::string file = writeFile(home, "a.txt", 5000);
        // Sends go out as ever, to the configured port.
        window.transferLog()->addSendRow(file, session->sendOne({"127.0.0.1", "占用者", 0}, file));
        window.uiTick();
        QVERIFY(holder.waitFor([](const std::vector<ReceivedConnection>& all) {
            for (const ReceivedConnection& c : all)
                if (c.kind() == 2 && c.data.size() == 5000)
                    return true;
            return false;
        }));
        QTRY_COMPARE_WITH_TIMEOUT(window.transferLog()->rowState(0), TransferLog::kSent, 10000);
    }
};

QTEST_MAIN(PortTakenTest)
#include "port_taken_test.moc"
