// Ctrl+C in the transfer log on a real X server, with a current row as a
// user leaves it after a click: another program reads the files back from
// the clipboard.
#include <QApplication>
#include <QClipboard>
#include <QProcess>
#include <QTest>
#include <QUrl>

#include "ui/transfer_log.h"
#include "ui/application.h"
#include "ui/clipboard_files.h"
#include "ui/desktop_fixture.h"

using namespace velumo;
using namespace velumo::test;

namespace {

// What `xclip` (another X client) gets for `target`; the event loop runs
// meanwhile, as the clipboard's owner is this process.
QByteArray readClipboard(const QString& target) {
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                          QStringLiteral("clipboard"), QStringLiteral("-t"), target});
    if (!xclip.waitForStarted(5000))
        return "(xclip did not start)";
    for (int waited = 0; xclip.state() != QProcess::NotRunning && waited < 10000; waited += 20)
        QTest::qWait(20);
    return xclip.readAllStandardOutput();
}

}  // namespace

class ClipboardX11Test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { configureApplication(*qApp); }

    void ctrlCWithACurrentRowPutsTheFilesForOtherPrograms() {
        DesktopFixture f;
        f.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
        const QString a = QString::fromStdString(writeFile(f.dir, QStringLiteral("甲 1.txt"), 7));
        const QString b = QString::fromStdString(writeFile(f.dir, QStringLiteral("b2.txt"), 9));
        f.window->uiTick();
        TransferLog* log = f.window->transferLog();
        sendThroughLog(*log, *f.session, "M_OWN", {a.toStdString(), b.toStdString()});
        f.window->activateWindow();
        log->setFocus();
        log->setCurrentItem(log->topLevelItem(0), TransferLog::kName);
        log->topLevelItem(1)->setSelected(true);
        QVERIFY(log->currentIndex().isValid());
        QTRY_VERIFY(QApplication::focusWidget() == log);

        QTest::keyClick(f.window->windowHandle(), Qt::Key_C, Qt::ControlModifier);
        QCoreApplication::processEvents();

        const QByteArray uris = readClipboard(QStringLiteral("text/uri-list"));
        const QByteArray expected = QUrl::fromLocalFile(b).toEncoded() + "\r\n" + QUrl::fromLocalFile(a).toEncoded();
        QCOMPARE(uris.trimmed(), expected);
        QCOMPARE(readClipboard(QString::fromLatin1(kGnomeCopiedFilesMime)),
                 "copy\n" + QUrl::fromLocalFile(b).toEncoded() + "\n" + QUrl::fromLocalFile(a).toEncoded());
    }
};

QTEST_MAIN(ClipboardX11Test)
#include "clipboard_x11_test.moc"
